/*
 * Exercises FieldReferenceResolver, which replaces placeholders of the form
 * {REF:wanted@searched:text} with a field of the entry that matches. Most tests finish their
 * entries, build a resolver from them with or without a key, and compare the expanded text that
 * resolved returns. One shared key both seals the passwords in makeEntry and opens them in the
 * resolver, so a resolver given another key, or none, cannot read a password that is not empty.
 * References that cannot be resolved must come back exactly as written.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/FieldReferenceResolver.hpp"

namespace tessaly {
namespace {

const SymmetricKey key(Bytes(32, 0x42));

// The identifier is random, so references by identifier have to be built from the returned entry.
// An empty password is sealed like a longer one.
KPEntry makeEntry(const std::string& title, const std::string& username, const std::string& password = "") {
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = title;
    entry.username = username;
    entry.password = EncryptedValue::seal(std::string_view(password), key);
    return entry;
}

std::string compact(const Uuid& id) {
    std::string s = id.string();
    std::erase(s, '-');
    return s;
}

std::string lowerASCII(std::string s) {
    // std::tolower is undefined for negative values, so each char passes through unsigned char
    // first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Copies the SecureString into a plain std::string so that it can be compared with literals and
// printed on failure.
std::string resolved(const FieldReferenceResolver& resolver, std::string_view text) {
    SecureString out = resolver.resolve(text);
    return std::string(out.begin(), out.end());
}

TEST(FieldReferenceResolverTests, IdentifierReferencesInEveryAcceptedSpelling) {
    KPEntry x = makeEntry("X", "alice", "pw");
    // The unrelated entry comes first, so a resolver that simply took the first entry would give
    // "bob".
    FieldReferenceResolver resolver({makeEntry("other", "bob"), x}, key);
    const std::string digits = compact(x.id);
    const std::string cases[] = {
        "{REF:U@I:" + digits + "}",
        "{REF:U@I:" + lowerASCII(digits) + "}",
        "{REF:U@I:" + x.id.string() + "}",
        "{ref:u@i:" + digits + "}",
        "{Ref:U@i:" + lowerASCII(x.id.string()) + "}",
    };
    for (const auto& text : cases) EXPECT_EQ(resolved(resolver, "user " + text + "!"), "user alice!") << text;
    EXPECT_EQ(resolved(resolver, "{REF:P@I:" + digits + "}"), "pw");
    EXPECT_EQ(resolved(resolver, "{REF:I@T:x}"), digits);
}

TEST(FieldReferenceResolverTests, ValueSearchesTakeTheFirstMatchIgnoringCase) {
    KPEntry first = makeEntry("Mail Work", "w", "first-pw");
    KPEntry second = makeEntry("mail home", "h", "second-pw");
    second.customFields["Server"] = "imap.example.org";
    FieldReferenceResolver resolver({first, second}, key);
    // Both titles contain "mail" in some case, so list order decides and the first entry supplies
    // the password.
    EXPECT_EQ(resolved(resolver, "{REF:P@T:MAIL}"), "first-pw");
    EXPECT_EQ(resolved(resolver, "{REF:U@T:HOME}"), "h");
    // O searches the values of custom fields, and part of a value is enough: "IMAP.example" is
    // found in "imap.example.org".
    EXPECT_EQ(resolved(resolver, "{REF:U@O:IMAP.example}"), "h");
    // Searching by P has to open the sealed passwords; "second" occurs only in "second-pw".
    EXPECT_EQ(resolved(resolver, "{REF:T@P:second}"), "mail home");
    EXPECT_EQ(resolved(resolver, "{REF:U@T:nothing}"), "{REF:U@T:nothing}");

    // Without a key a password can be neither returned nor searched, so both directions keep the
    // reference.
    FieldReferenceResolver locked({first, second}, std::nullopt);
    EXPECT_EQ(resolved(locked, "{REF:P@T:mail}"), "{REF:P@T:mail}");
    EXPECT_EQ(resolved(locked, "{REF:T@P:second}"), "{REF:T@P:second}");
    // An empty password needs no key.
    FieldReferenceResolver lockedEmpty({makeEntry("t", "u")}, std::nullopt);
    EXPECT_EQ(resolved(lockedEmpty, "[{REF:P@T:t}]"), "[]");

    // A password sealed under another key leaves the reference as written.
    FieldReferenceResolver wrongKey({first}, SymmetricKey(Bytes(32, 1)));
    EXPECT_EQ(resolved(wrongKey, "{REF:P@T:mail}"), "{REF:P@T:mail}");
}

TEST(FieldReferenceResolverTests, MalformedReferencesStayAsWritten) {
    KPEntry x = makeEntry("X", "alice");
    x.notes = "";
    FieldReferenceResolver resolver({x}, key);
    // Covers empty search text, O as the wanted field, unknown field letters, wrong separators,
    // identifiers that are too short or not hexadecimal, a missing closing brace, and a
    // well-formed identifier that no entry has.
    const std::string unchanged[] = {
        "{REF:}",          "{REF:U@T:}",          "{REF:O@T:X}",   "{REF:Z@T:X}",     "{REF:U@Z:X}",
        "{REF:U#T:X}",     "{REF:U@T;X}",         "{REF:U@I:1234}", "{REF:U@I:" + std::string(32, 'g') + "}",
        "tail {REF:U@T:X", "{REF:U@I:" + compact(Uuid::random()) + "}",
    };
    for (const auto& text : unchanged) EXPECT_EQ(resolved(resolver, text), text);
    // A match whose wanted field is empty still counts as resolved: the reference disappears
    // instead of staying.
    EXPECT_EQ(resolved(resolver, "a{REF:N@T:X}b"), "ab");
    EXPECT_EQ(resolved(resolver, "plain text"), "plain text");
}

TEST(FieldReferenceResolverTests, DuplicateIdentifiersResolveToTheFirstEntry) {
    KPEntry a = makeEntry("A", "first");
    KPEntry b = makeEntry("B", "second");
    b.id = a.id;
    FieldReferenceResolver resolver({a, b}, key);
    EXPECT_EQ(resolved(resolver, "{REF:U@I:" + compact(a.id) + "}"), "first");
}

TEST(FieldReferenceResolverTests, ChainsResolveOnLaterPassesAndCyclesStop) {
    KPEntry a = makeEntry("A", "");
    KPEntry b = makeEntry("B", "");
    KPEntry c = makeEntry("C", "end");
    a.username = "{REF:U@I:" + compact(b.id) + "}";
    b.username = "{REF:U@I:" + compact(c.id) + "}";
    FieldReferenceResolver chain({a, b, c}, key);
    // The first pass turns the reference to b into b's reference to c, and the second turns that
    // into "end".
    EXPECT_EQ(resolved(chain, a.username), "end");

    KPEntry p = makeEntry("P", "");
    KPEntry q = makeEntry("Q", "");
    p.username = "p{REF:U@I:" + compact(q.id) + "}";
    q.username = "q{REF:U@I:" + compact(p.id) + "}";
    FieldReferenceResolver cycle({p, q}, key);
    // Ten passes each add one letter in front of the reference that remains.
    EXPECT_EQ(resolved(cycle, p.username), "pqpqpqpqpqp{REF:U@I:" + compact(q.id) + "}");
}

TEST(FieldReferenceResolverTests, SelfReferencingFieldStopsGrowingAtTheCap) {
    // A title that refers to itself twice doubles with every pass: 2^10 copies of a
    // 4 KiB title would be 4 MiB.
    KPEntry e = makeEntry("", "");
    // The reference needs the entry's identifier, so the title can only be filled in after the
    // entry exists.
    std::string ref = "{REF:T@I:" + compact(e.id) + "}";
    e.title = std::string(4096, 'x') + ref + ref;
    FieldReferenceResolver resolver({e}, key);
    std::string out = resolved(resolver, e.title);
    EXPECT_LE(out.size(), FieldReferenceResolver::maxResolvedSize);
    // Stopping far too early would also satisfy the upper bound, so at least a quarter of the cap
    // must be filled.
    EXPECT_GT(out.size(), FieldReferenceResolver::maxResolvedSize / 4);
    EXPECT_NE(out.find(ref), std::string::npos);  // the rest stays unresolved
    EXPECT_EQ(out.substr(0, 4096), std::string(4096, 'x'));
}

TEST(FieldReferenceResolverTests, BuildsOverATreeInPreOrder) {
    auto root = KPGroup::make(Uuid::random(), "root");
    auto child = KPGroup::make(Uuid::random(), "child");
    child->entries.push_back(makeEntry("Shared", "in child"));
    // The child is attached before root gets its own entry, yet a group's entries precede those of
    // its subgroups, so root's "shared" wins.
    root->groups.push_back(child);
    root->entries.push_back(makeEntry("shared", "in root"));
    auto resolver = FieldReferenceResolver::forTree(*root, key);
    EXPECT_EQ(resolved(resolver, "{REF:U@T:SHARED}"), "in root");
}

}  // namespace
}  // namespace tessaly
