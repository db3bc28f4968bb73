/*
 * Pins how a requested service identifier is reduced to a host and how that host selects entries.
 * The small helpers build entries, run one request and reduce the result to titles, so a
 * comparison covers both the chosen entries and their order. Strict mode accepts the host and its
 * subdomains, while loose mode also accepts substrings of the address or title. The remaining
 * cases cover app identifiers, expiry, requests that normalise to nothing, and entries that merely
 * share the registrable domain.
 */
#include <gtest/gtest.h>

#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"

namespace tessaly {
namespace {

namespace M = ServiceIdentifierMatcher;
using Type = CredentialServiceIdentifier::Type;

// A fixed clock handed to the matching calls, so the expiry results don't depend on when the tests
// run.
const Date now{800000000.0};

// Extra fields arrive in a sorted map, so they are added in name order however the caller wrote
// them.
KPEntry entry(std::string title, std::string url, std::map<std::string, std::string> extra = {}) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = std::move(title);
    e.url = std::move(url);
    for (auto& [name, value] : extra) e.customFields.emplace(name, value);
    return e;
}

std::vector<std::string> titles(const std::vector<KPEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

std::vector<std::string> match(const std::vector<KPEntry>& entries, CredentialServiceIdentifier id, bool strict) {
    std::vector<CredentialServiceIdentifier> ids{std::move(id)};
    return titles(M::matchingEntries(entries, ids, strict, now));
}

TEST(ServiceIdentifierMatcher, RequestedHosts) {
    // Plain texts in the table: GCC 12 warns falsely (-Wmaybe-uninitialized) when an optimised
    // build destroys a table of strings.
    struct Case {
        const char* identifier;
        Type type;
        // Holds nullopt where the identifier has no host at all, as for an app identifier; this
        // differs from an empty host.
        std::optional<std::string_view> host;
    } cases[] = {
        {"WWW.Example.COM.", Type::domain, "example.com"},
        {"https://login.example.com/path", Type::URL, "login.example.com"},
        {"https://www.Example.com./", Type::URL, "example.com"},
        {"example.com/login", Type::URL, "example.com"},
        {"example.com:8443/x", Type::URL, "example.com"},
        {"https://user:pw@Host.example:8080/", Type::URL, "host.example"},
        {"not a url", Type::URL, "not a url"},  // kept as it is, unnormalised
        {"ABCDE12345.com.example.app", Type::app, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(M::hostForServiceIdentifier({c.identifier, c.type}), c.host) << c.identifier;
    }
    // The same text gives a host in the table above, so the fallback to raw text belongs to
    // hostForServiceIdentifier and not to this parser. For an IPv6 address both the brackets and
    // the port go.
    EXPECT_EQ(M::hostFromURLString("not a url"), std::nullopt);
    EXPECT_EQ(M::hostFromURLString("https://[::1]:80/"), "::1");
}

TEST(ServiceIdentifierMatcher, StrictAndLooseMatching) {
    std::vector<KPEntry> entries{
        entry("Plain", "https://example.com"),
        entry("Sub", "https://a.b.example.com"),
        // Its host shows only once the escape is resolved: no substring of the text.
        entry("Escaped", "https://ex%61mple.com/login"),
        entry("Lookalike", "myexample.com.test"),
        entry("Example Mail", ""),
        entry("ABCDE12345.com.example.app", "ABCDE12345.com.example.app"),
        entry("Extra", "", {{"KP2A_URL_1", "https://example.com/extra"}}),
    };
    // Matching runs downwards: example.com finds a.b.example.com, but login.example.com doesn't
    // find the entry for its parent. "example" isn't a whole-label suffix of any host here, so
    // strict finds nothing, while loose finds it in addresses and in the title "Example Mail".
    // "Escaped" drops out there because its raw text reads ex%61mple, yet it matches example.com
    // through its decoded host.
    struct Case {
        std::string host;
        bool strict;
        std::vector<std::string> expected;
    } cases[] = {
        {"example.com", true, {"Plain", "Sub", "Escaped", "Extra"}},
        {"example.com", false, {"Plain", "Sub", "Escaped", "Lookalike", "Extra"}},
        {"login.example.com", true, {}},
        {"login.example.com", false, {}},
        {"example", true, {}},
        {"example", false, {"Plain", "Sub", "Lookalike", "Example Mail", "Extra"}},
        // The application identifier's own text never matches, also not through the title.
        {"abcde12345", false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match(entries, {c.host, Type::domain}, c.strict), c.expected) << c.host << " strict " << c.strict;
    }
}

TEST(ServiceIdentifierMatcher, AppIdentifiersAreNoWebAddresses) {
    EXPECT_TRUE(M::isAppIdentifier("ABCDE12345.com.example.app"));
    // Surrounding whitespace is tolerated, and a hyphen is allowed after the prefix.
    EXPECT_TRUE(M::isAppIdentifier(" ABCDE12345.com.ex-ample \n"));
    // Each text breaks one rule: lower-case prefix, no dot, nothing after the dot, an empty label,
    // a prefix of nine characters instead of ten, an underscore, a trailing dot.
    for (const char* text : {"abcde12345.com.example.app", "ABCDE12345", "ABCDE12345.", "ABCDE12345..a",
                             "ABCDE1234.com", "ABCDE12345.com_x", "ABCDE12345.com."}) {
        EXPECT_FALSE(M::isAppIdentifier(text)) << text;
    }
    // The app identifier in the main address is left out, and the extra addresses come back in
    // field-name order, though written here in reverse.
    auto e = entry("Mail", "ABCDE12345.com.example.app", {{"KP2A_URL_2", "b.example"}, {"KP2A_URL_1", "a.example"}});
    EXPECT_EQ(M::webURLs(e), (std::vector<std::string>{"a.example", "b.example"}));
    // In lower case the same text counts as a web address, so it is listed, and a strict request
    // for com.example.app finds it as a subdomain.
    auto lower = entry("x", "abcde12345.com.example.app");
    EXPECT_EQ(M::webURLs(lower), (std::vector<std::string>{"abcde12345.com.example.app"}));
    EXPECT_EQ(match({lower}, {"com.example.app", Type::domain}, true), (std::vector<std::string>{"x"}));
}

TEST(ServiceIdentifierMatcher, ExpiryDuplicatesAndEmptyRequests) {
    auto expiredNow = entry("ExpiredNow", "https://example.com");
    expiredNow.expires = true;
    // The boundary case: an expiry equal to now already counts as expired, while one second later
    // doesn't.
    expiredNow.expiryTime = now;
    auto later = entry("Later", "https://example.com");
    later.expires = true;
    later.expiryTime = now.advanced(1);
    // The expiry flag is set without a time, and such an entry is still offered.
    auto undated = entry("Undated", "https://example.com");
    undated.expires = true;
    std::vector<KPEntry> entries{expiredNow, later, undated};
    // Both identifiers reduce to example.com, yet each matching entry may appear just once in the
    // result.
    std::vector<CredentialServiceIdentifier> twice{{"example.com", Type::domain}, {"https://example.com/", Type::URL}};
    EXPECT_EQ(titles(M::matchingEntries(entries, twice, true, now)), (std::vector<std::string>{"Later", "Undated"}));

    EXPECT_TRUE(M::matchingEntries(entries, {}, false, now).empty());
    EXPECT_TRUE(M::sameSiteEntries(entries, {}, now).empty());
    std::vector<CredentialServiceIdentifier> apps{{"ABCDE12345.com.example.app", Type::app}};
    EXPECT_TRUE(M::matchingEntries(entries, apps, false, now).empty());
}

// A page address that normalises to nothing must not match every entry by substring.
TEST(ServiceIdentifierMatcher, EmptyRequestedHostMatchesNothing) {
    // An empty string is a substring of any text, so without a guard a loose request would return
    // all three entries, even the one with no address.
    std::vector<KPEntry> entries{entry("A", "https://example.com"), entry("B", ""), entry("C", "x")};
    for (const char* address : {" ", ".", "https://.", "...", "www."}) {
        for (bool strict : {true, false}) {
            EXPECT_TRUE(match(entries, {address, Type::URL}, strict).empty()) << "'" << address << "'";
        }
    }
    for (const char* domain : {" ", ".", "...", "www."}) {
        EXPECT_TRUE(match(entries, {domain, Type::domain}, false).empty()) << "'" << domain << "'";
    }
}

TEST(ServiceIdentifierMatcher, SameSiteEntries) {
    // co.uk is a public suffix, so sharing it doesn't make "Other" the same site. "Exact" is left
    // out of the result because its host already equals the requested one; "Apex" shares just
    // example.co.uk.
    std::vector<KPEntry> entries{
        entry("Apex", "https://www.example.co.uk"),
        entry("Other", "https://other.co.uk"),
        entry("Exact", "https://mail.example.co.uk/inbox"),
        entry("Dotless", "https://localhost"),
        entry("Plain", "https://example.com"),
    };
    std::vector<CredentialServiceIdentifier> mail{{"https://mail.example.co.uk", Type::URL}};
    EXPECT_EQ(titles(M::sameSiteEntries(entries, mail, now)), (std::vector<std::string>{"Apex"}));
    std::vector<CredentialServiceIdentifier> login{{"login.example.com", Type::domain}};
    EXPECT_EQ(titles(M::sameSiteEntries(entries, login, now)), (std::vector<std::string>{"Plain"}));
    EXPECT_EQ(M::registrableDomain("a.b.example.co.uk"), "example.co.uk");
    // A bare public suffix has no registrable domain, which keeps unrelated sites under it from
    // being grouped.
    EXPECT_EQ(M::registrableDomain("co.uk"), std::nullopt);
}

}  // namespace
}  // namespace tessaly
