/*
 * Pins down the rules of KPEntry: identity, expiry, extra URLs, custom field names and the split
 * between plain and sealed fields. For that split, the field maps and protectedStringKeys are set
 * first; placeCustomFields then moves values to the side that the set asks for, and the readers
 * combine both sides using the key. The remaining tests cover the rewriting and JSON form of
 * KeeOTPSource queries and the bounds of the icon table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {
namespace {

// Fills all bytes with n, which gives repeatable identifiers that differ whenever n differs.
Uuid uuidOf(std::uint8_t n) {
    Uuid u;
    u.bytes.fill(n);
    return u;
}

TEST(KPEntryTests, IdentityIsTheIdentifierAlone) {
    KPEntry a;
    a.id = uuidOf(1);
    a.title = "A";
    KPEntry b = a;
    b.title = "B";
    EXPECT_EQ(a, b);
    // Equal entries must hash alike, or unordered containers would treat them as different keys.
    EXPECT_EQ(std::hash<KPEntry>{}(a), std::hash<KPEntry>{}(b));
    KPEntry c = a;
    c.id = uuidOf(2);
    EXPECT_NE(a, c);
}

TEST(KPEntryTests, ExpiryIsInclusiveAndNeedsBothFlagAndTime) {
    Date now{1000};
    struct Case {
        bool expires;
        std::optional<Date> expiryTime;
        bool expired;
    };
    // With now at 1000, an expiry of 999 or 1000 counts as expired and 1001 does not. A past time
    // without the flag, or the flag without a time, does not expire the entry.
    for (const auto& c : {Case{true, Date{999}, true}, Case{true, now, true}, Case{true, Date{1001}, false},
                          Case{false, Date{1}, false}, Case{true, std::nullopt, false}}) {
        KPEntry entry;
        entry.expires = c.expires;
        entry.expiryTime = c.expiryTime;
        EXPECT_EQ(entry.isExpired(now), c.expired);
    }
}

TEST(KPEntryTests, AdditionalURLsSortByNameAndDropEmptyValues) {
    KPEntry entry;
    // Names sort as text, so KP2A_URL_10 comes before KP2A_URL_2. Left out are the empty value,
    // the bare KP2A_URL, the lowercase name, and the name where the combining accent U+0301
    // directly follows the underscore and so attaches to it.
    entry.customFields = {{"KP2A_URL_2", "u2"}, {"KP2A_URL_10", "u10"}, {"KP2A_URL_1", ""},
                          {"KP2A_URL", "u0"}, {"kp2a_url_3", "lower"}, {"KP2A_URL_\xCC\x81x", "mark"}};
    EXPECT_EQ(entry.additionalURLs(), (std::vector<std::string>{"u10", "u2"}));
}

TEST(KPEntryTests, CustomFieldNamesFollowCanonicalEquivalence) {
    KPEntry entry;
    // The accented letter is one code point here and "e" plus a combining accent on the next line.
    // Both spellings are the same key, so the second assignment overwrites the first.
    entry.customFields["Caf\xC3\xA9"] = "composed";
    entry.customFields["Cafe\xCC\x81"] = "decomposed";
    ASSERT_EQ(entry.customFields.size(), 1u);
    EXPECT_EQ(entry.customFields.begin()->second, "decomposed");
    // The set of protected names has to use the same equivalence as the map, or a field could lose
    // its protection through a different spelling.
    entry.protectedStringKeys.insert("Cafe\xCC\x81");
    EXPECT_TRUE(entry.protectedStringKeys.contains("Caf\xC3\xA9"));
}

TEST(KPEntryTests, PasskeyAndKeeOTPFieldsAreNotDisplayable) {
    KPEntry entry;
    EXPECT_FALSE(entry.isDisplayableCustomField("KPEX_PASSKEY_USERNAME"));
    EXPECT_FALSE(entry.isDisplayableCustomField("KPXC_PASSKEY_USERNAME"));
    // The prefix check is case-sensitive, so the lowercase name is an ordinary field.
    EXPECT_TRUE(entry.isDisplayableCustomField("kpex_passkey_username"));
    EXPECT_TRUE(entry.isDisplayableCustomField("otp-settings"));

    entry.totpConfig = TOTPConfig{};
    EXPECT_TRUE(entry.isDisplayableCustomField("otp-settings"));
    // A TOTP configuration alone hides nothing; the field is hidden once keeOTPSource names it as
    // the origin.
    entry.totpConfig->keeOTPSource = SealedKeeOTPSource{"otp-settings", EncryptedValue()};
    EXPECT_FALSE(entry.isDisplayableCustomField("otp-settings"));
    EXPECT_TRUE(entry.isDisplayableCustomField("Other"));
}

// Protected custom fields are held sealed, the others plain; a change of protection moves a
// field across, and every reader sees both kinds in one name order.
TEST(KPEntryTests, ProtectedCustomFieldsAreHeldSealed) {
    const SymmetricKey key(Bytes(32, 0x11));
    KPEntry entry;
    // The starting state is deliberately misplaced: "Pin" is marked protected but held plain,
    // while "a" is sealed but not marked.
    entry.customFields = {{"b", "plain"}, {"Pin", "1234"}, {"KPEX_PASSKEY_USER_HANDLE", "handle"}};
    entry.sealedCustomFields = SealedFieldMap{{"a", EncryptedValue::seal(std::string_view("was sealed"), key)}};
    entry.protectedStringKeys = {"Pin", "KPEX_PASSKEY_USER_HANDLE"};
    entry.placeCustomFields(key);

    // Passkey identifiers stay readable without the key.
    EXPECT_EQ(entry.customFields, (StringFieldMap{{"KPEX_PASSKEY_USER_HANDLE", "handle"}, {"a", "was sealed"}, {"b", "plain"}}));
    // Only "Pin" remains sealed: "a" has moved out, and the passkey handle stays plain although it
    // is marked.
    ASSERT_TRUE(entry.sealedCustomFields);
    EXPECT_EQ(entry.sealedCustomFields->size(), 1u);
    EXPECT_TRUE(entry.hasCustomField("Pin"));
    EXPECT_EQ(entry.customFieldValue("Pin", key), SecureString("1234"));
    EXPECT_FALSE(entry.customFieldValue("Missing", key));

    std::vector<std::pair<std::string, std::string>> seen;
    entry.forEachCustomField(key, [&](const std::string& name, std::string_view value) {
        seen.emplace_back(name, std::string(value));
    });
    // Sealed "Pin" appears between plain fields, in byte order, where uppercase letters precede
    // lowercase ones.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"KPEX_PASSKEY_USER_HANDLE", "handle"}, {"Pin", "1234"}, {"a", "was sealed"}, {"b", "plain"}}));

    entry.protectedStringKeys = {};
    entry.placeCustomFields(key);
    // Once the last sealed field has moved back, the optional map itself is gone rather than left
    // empty.
    EXPECT_FALSE(entry.sealedCustomFields);
    EXPECT_EQ(entry.customFields.at("Pin"), "1234");
}

TEST(KeeOTPSourceTests, UpdatingQueryRewritesOnlyFirstOccurrencesInPlace) {
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::string_view> secret;
        std::int64_t period, digits;
        TOTPAlgorithm algorithm;
        std::string expected;
    };
    // The first component with a known name gets the new value in place; missing ones are appended
    // in the order encoding, step, size, otpHashMode. For "key=ABC&step=30&foo=bar" with period
    // 60, step becomes 60 where it stands, foo is kept, and size and otpHashMode follow at the
    // end. The key changes, and encoding=Base32 is added, only when a secret is passed. Names
    // match without regard to case and after percent-decoding, but keep their written form.
    const Case cases[] = {
        {"keeps the key without a new secret", "key=ABC&step=30&foo=bar", std::nullopt, 60, 6, TOTPAlgorithm::sha1,
         "key=ABC&step=60&foo=bar&size=6&otpHashMode=SHA1"},
        {"keeps the spelling of a name", "KEY=OLD&otpHashMode=SHA256", "NEWSECRET", 30, 8, TOTPAlgorithm::sha512,
         "KEY=NEWSECRET&otpHashMode=SHA512&encoding=Base32&step=30&size=8"},
        {"only the first step", "step=30&step=45", std::nullopt, 60, 6, TOTPAlgorithm::sha256,
         "step=60&step=45&size=6&otpHashMode=SHA256"},
        {"empty components survive", "key=A&&size=7", std::nullopt, 30, 6, TOTPAlgorithm::sha1,
         "key=A&&size=6&step=30&otpHashMode=SHA1"},
        {"an empty query is one empty component", "", std::nullopt, 30, 6, TOTPAlgorithm::sha1,
         "&step=30&size=6&otpHashMode=SHA1"},
        {"percent-encoded names match, malformed ones stay", "%73tep=1&%zzsize=2", std::nullopt, 30, 6,
         TOTPAlgorithm::sha1, "%73tep=30&%zzsize=2&size=6&otpHashMode=SHA1"},
        {"a name without a value", "size", std::nullopt, 30, 8, TOTPAlgorithm::sha1,
         "size=8&step=30&otpHashMode=SHA1"},
    };
    for (const auto& c : cases) {
        KeeOTPSource source{"otp", SecureString(c.query)};
        auto updated = source.updatingQuery(c.secret, c.period, c.digits, c.algorithm);
        EXPECT_EQ(updated.rawQuery, c.expected) << c.name;
        EXPECT_EQ(updated.fieldName, "otp") << c.name;
    }
}

TEST(KeeOTPSourceTests, KeyedCodingRoundTrips) {
    KeeOTPSource source{"otp", "key=A&step=30"};
    auto json = source.toJSON();
    EXPECT_EQ(json, nlohmann::json::parse(R"({"fieldName":"otp","rawQuery":"key=A&step=30"})"));
    EXPECT_EQ(KeeOTPSource::fromJSON(json), source);
    // A missing rawQuery yields no value instead of an exception.
    EXPECT_EQ(KeeOTPSource::fromJSON(nlohmann::json::parse(R"({"fieldName":"otp"})")), std::nullopt);
}

TEST(StandardIconTests, TableCoversZeroToSixtyEight) {
    EXPECT_EQ(standardIconSymbols(0), "key.fill");
    // Different icon numbers may share a symbol, so a symbol cannot be mapped back to a single
    // number.
    EXPECT_EQ(standardIconSymbols(48), standardIconSymbols(49));
    EXPECT_EQ(standardIconSymbols(62), standardIconSymbols(64));
    EXPECT_EQ(standardIconSymbols(68), "iphone");
    EXPECT_EQ(standardIconSymbols(69), std::nullopt);
    EXPECT_EQ(standardIconSymbols(-1), std::nullopt);
    // Numbers 0 to 68 inclusive make 69 identifiers.
    EXPECT_EQ(standardIconIDs().size(), 69u);
}

}  // namespace
}  // namespace tessaly
