/*
 * Checks the content of one entry row as plain values, with no widget drawn: entryRowContent takes
 * an entry, the user name to show, an optional folder path and a moment, and gives back the lines
 * and badges. Most checks run through a table of cases, and the case name is printed on a failure.
 * The badge tests build their entries around one fixed moment, so the real clock plays no part.
 * The last test covers rowSlug, which turns a name and a position into the tail of a row
 * identifier.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/ui/lists/EntryRow.hpp"
#include "Tessaly/ui/common/RowSlug.hpp"

namespace tessaly {
namespace {

// Expiry times below are set relative to this value: equal to it, 100 before it or 1 after it.
const Date now{800000000};

// Takes the entry by value, so the caller's entry stays without a passkey and can be used again.
// The key is static, so the entries made here are sealed with the same random key. The sealed text
// is no real private key; the badge appears all the same.
KPEntry passkeyEntry(KPEntry entry) {
    static const SymmetricKey key = SymmetricKey::random();
    entry.customFields[std::string(PasskeyCredential::credentialIDField)] = "Y3JlZA";
    entry.customFields[std::string(PasskeyCredential::relyingPartyField)] = "example.com";
    entry.customFields[std::string(PasskeyCredential::usernameField)] = "ann";
    entry.customFields[std::string(PasskeyCredential::userHandleField)] = "aGFuZGxl";
    entry.passkeyPrivateKey = EncryptedValue::seal(std::string_view("pem"), key);
    return entry;
}

std::vector<EntryRowBadge::Kind> kinds(const EntryRowContent& content) {
    std::vector<EntryRowBadge::Kind> result;
    for (const auto& badge : content.badges) result.push_back(badge.kind);
    return result;
}

TEST(EntryRow, LinesOfTheRow) {
    struct Case {
        const char* name;
        std::string title;
        std::string username;
        std::optional<std::string_view> folder;
        std::string shownTitle;
        std::optional<std::string> shownUsername;
        std::optional<std::string> shownFolder;
    };
    const Case cases[] = {
        {"plain", "Bank", "ann", std::nullopt, "Bank", "ann", std::nullopt},
        {"empty title", "", "ann", std::nullopt, "(untitled)", "ann", std::nullopt},
        {"title of spaces kept", "   ", "", std::nullopt, "   ", std::nullopt, std::nullopt},
        {"empty user name: no line", "Mail", "", "Root/Mail", "Mail", std::nullopt, "Root/Mail"},
        {"empty folder path: no line", "Mail", "bob", "", "Mail", "bob", std::nullopt},
        {"markup is data", "<b>x</b>", "<i>y</i>", "<a>", "<b>x</b>", "<i>y</i>", "<a>"},
    };
    for (const auto& c : cases) {
        KPEntry entry;
        entry.title = c.title;
        // The user name is the argument, not entry.username, which is left unset here.
        auto content = entryRowContent(entry, c.username, c.folder, now);
        EXPECT_EQ(content.shownTitle(), c.shownTitle) << c.name;
        EXPECT_EQ(content.username, c.shownUsername) << c.name;
        EXPECT_EQ(content.folderPath, c.shownFolder) << c.name;
    }
}

TEST(EntryRow, BadgesComeInTheirFixedOrder) {
    using Kind = EntryRowBadge::Kind;
    KPEntry plain;
    KPEntry expiresNow;
    expiresNow.expires = true;
    expiresNow.expiryTime = now;
    // Only the date is set, so a past date alone must not bring the badge.
    KPEntry dateWithoutFlag;
    dateWithoutFlag.expiryTime = now.advanced(-100);
    // Copied from expiresNow to keep the expires flag; the date then moves to 800000001, one past
    // now.
    KPEntry expiresLater = expiresNow;
    expiresLater.expiryTime = now.advanced(1);
    KPEntry withCode;
    withCode.totpConfig = TOTPConfig{};
    KPEntry all = passkeyEntry(expiresNow);
    all.totpConfig = TOTPConfig{};
    // Three of the four passkey fields and the sealed key remain, and that is not enough for a
    // badge.
    KPEntry halfPasskey = passkeyEntry(plain);
    halfPasskey.customFields.erase(std::string(PasskeyCredential::userHandleField));

    struct Case {
        const char* name;
        const KPEntry& entry;
        std::vector<Kind> badges;
    };
    // The cases hold references, so the entries above must outlive this table.
    const Case cases[] = {
        {"none", plain, {}},
        {"expiry equal to now is expired", expiresNow, {Kind::expired}},
        {"a date without the flag is not", dateWithoutFlag, {}},
        {"a later expiry is not", expiresLater, {}},
        {"code", withCode, {Kind::totp}},
        {"incomplete passkey", halfPasskey, {}},
        {"all three in order", all, {Kind::expired, Kind::passkey, Kind::totp}},
    };
    for (const auto& c : cases) EXPECT_EQ(kinds(entryRowContent(c.entry, "", std::nullopt, now)), c.badges) << c.name;

    // With the order expired, passkey, code, the indexes 0, 1 and 2 below name known badges.
    auto content = entryRowContent(all, "", std::nullopt, now);
    EXPECT_EQ(content.badges[0].identifier, "entry-row.expired");
    EXPECT_EQ(content.badges[0].accessibilityLabel, "Expired");
    EXPECT_EQ(content.badges[0].symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(content.badges[1].identifier, "entry-row.passkey");
    EXPECT_EQ(content.badges[1].accessibilityLabel, "Has a passkey");
    EXPECT_EQ(content.badges[2].identifier, "entry-row.totp");
    EXPECT_EQ(content.badges[2].accessibilityLabel, "Has a verification code");
}

TEST(EntryRow, AccessibleTextReadsTheLinesThenTheBadges) {
    KPEntry entry;
    entry.expires = true;
    entry.expiryTime = now;
    entry.totpConfig = TOTPConfig{};
    auto content = entryRowContent(entry, "ann", "Root/Mail", now);
    EXPECT_EQ(content.accessibleText(), "(untitled), ann, Root/Mail, Expired, Has a verification code");
    auto translated = content.accessibleText([](std::string_view text) { return "[" + std::string(text) + "]"; });
    EXPECT_EQ(translated, "[(untitled)], ann, Root/Mail, [Expired], [Has a verification code]");
}

TEST(RowSlug, NamesBecomeIdentifiers) {
    struct Case {
        std::string name;
        std::size_t position;
        std::string slug;
    };
    // Space and slash become one dash apiece, so " / " gives three. Outer white space is cut
    // first, and the position is used when nothing is left, as with the no-break space at position
    // 2. Different names can share a slug: "My Tag/Sub" and "my tag sub" do. Lower case reaches
    // beyond ASCII.
    const Case cases[] = {
        {"Work", 3, "work"},
        {"work", 4, "work"},
        {"Home / Office", 0, "home---office"},
        {"  \n Trimmed\t ", 0, "trimmed"},
        {" \n\t ", 0, "0"},
        {"", 7, "7"},
        {"\u00A0", 2, "2"},
        {"\u00C4RGER", 0, "\u00E4rger"},
        {"a/b c", 0, "a-b-c"},
        {"My Tag/Sub", 0, "my-tag-sub"},
        {"my tag sub", 1, "my-tag-sub"},
        {"\u00DCn\u00EFcode Tag", 0, "\u00FCn\u00EFcode-tag"},
        {"Dev Ops", 0, "dev-ops"},
    };
    for (const auto& c : cases) EXPECT_EQ(rowSlug(c.name, c.position), c.slug) << c.name;
}

}  // namespace
}  // namespace tessaly
