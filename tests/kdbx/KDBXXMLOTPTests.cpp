/*
 * Checks how an entry's one-time-code settings are read from its string fields. Two tests hand key
 * and value pairs to a helper that wraps them in an XML document, parses it and returns the entry;
 * they then look at totpConfig and at what stays among the custom fields. The other two call the
 * secret decoder and the custom field filter directly, without a document.
 */
#include <gtest/gtest.h>

#include "XMLParserSupport.hpp"

namespace tessaly {
namespace {

using testing::revealed;
using testing::testSessionKey;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keys and values go into the XML unescaped, so a caller must escape an ampersand itself. The
// entry is returned as a copy and outlives the parsed tree.
KPEntry entryWith(const Fields& fields) {
    std::string xml = "<Entry>";
    for (const auto& [key, value] : fields) xml += "<String><Key>" + key + "</Key><Value>" + value + "</Value></String>";
    return testing::parseXML(testing::document(xml + "</Entry>")).root->entries.at(0);
}

struct Expected {
    std::string secret;
    std::int64_t period;
    std::int64_t digits;
    TOTPAlgorithm algorithm;
};

TEST(KDBXXMLOTP, SourcesInPriorityOrder) {
    const std::string fiveBytes = "MFRGGZDF";  // "abcde"
    // In a link the first usable secret wins, its name matches in any case, and a secret without a
    // value is passed over. Digits 10 and period 0 are refused and give 6 and 30. A bad part falls
    // back alone: "60;S" keeps period 60 with 6 digits, and " 45" with its leading space gives 30.
    // TimeOtp-Algorithm takes SHA512 but reads sha256 as sha1, while the link accepts lower case.
    const std::pair<Fields, std::optional<Expected>> cases[] = {
        {{{"otp", "otpauth://totp/x?secret=ABC&amp;period=60&amp;digits=8&amp;algorithm=sha256"}},
         Expected{"ABC", 60, 8, TOTPAlgorithm::sha256}},
        {{{"otp", "otpauth://totp/x?secret=FIRST&amp;SECRET=second&amp;digits=10&amp;period=0"}},
         Expected{"FIRST", 30, 6, TOTPAlgorithm::sha1}},
        {{{"otp", "otpauth://totp/x?secret&amp;Secret=later"}}, Expected{"later", 30, 6, TOTPAlgorithm::sha1}},
        // The link decides alone, even when it yields nothing.
        {{{"otp", "otpauth://totp/x?issuer=a"}, {"TimeOtp-Secret-Base32", "JBSW"}}, std::nullopt},
        {{{"TimeOtp-Secret-Base32", "JBSW"}, {"TimeOtp-Length", "8"}, {"TimeOtp-Period", " 45"},
          {"TimeOtp-Algorithm", "sha256"}},
         Expected{"JBSW", 30, 8, TOTPAlgorithm::sha1}},
        {{{"TimeOtp-Secret-Base32", "JBSW"}, {"TimeOtp-Algorithm", "SHA512"}}, Expected{"JBSW", 30, 6, TOTPAlgorithm::sha512}},
        {{{"TOTP Seed", "SEED"}, {"TOTP Settings", "60;8"}}, Expected{"SEED", 60, 8, TOTPAlgorithm::sha1}},
        {{{"TOTP Seed", "SEED"}, {"TOTP Settings", "60;S"}}, Expected{"SEED", 60, 6, TOTPAlgorithm::sha1}},
        {{{"TOTP Seed", "SEED"}, {"TOTP Settings", "60; 8"}}, Expected{"SEED", 60, 6, TOTPAlgorithm::sha1}},
        {{{"TOTP Seed", "SEED"}}, Expected{"SEED", 30, 6, TOTPAlgorithm::sha1}},
        {{{"OTP", "key=" + fiveBytes + "&amp;step=60"}}, Expected{fiveBytes, 60, 6, TOTPAlgorithm::sha1}},
        {{{"otp", "key=" + fiveBytes + "&amp;size=8&amp;extra=1"}}, Expected{fiveBytes, 30, 8, TOTPAlgorithm::sha1}},
        {{{"TimeOtp-Secret-Hex", "00ff"}}, std::nullopt},
        {{{"TimeOtp-Secret-Base32", ""}}, std::nullopt},
    };
    for (const auto& [fields, expected] : cases) {
        KPEntry entry = entryWith(fields);
        SCOPED_TRACE(fields.front().first + "=" + fields.front().second);
        ASSERT_EQ(entry.totpConfig.has_value(), expected.has_value());
        // The assertion above has settled presence, so a case that expects no configuration ends
        // here.
        if (!expected) continue;
        EXPECT_EQ(revealed(entry.totpConfig->secret), expected->secret);
        EXPECT_EQ(entry.totpConfig->period, expected->period);
        EXPECT_EQ(entry.totpConfig->digits, expected->digits);
        EXPECT_EQ(entry.totpConfig->algorithm, expected->algorithm);
    }
}

// Fields that belong to the configuration leave the custom fields: OTP and TimeOtp-Period go,
// Other stays.
TEST(KDBXXMLOTP, KeeOTPQueryFieldLeavesTheCustomFields) {
    KPEntry entry = entryWith({{"OTP", "key=MFRGGZDF&amp;step=60"}, {"TimeOtp-Period", "30"}, {"Other", "x"}});
    ASSERT_TRUE(entry.totpConfig.has_value());
    ASSERT_TRUE(entry.totpConfig->decodedSecret.has_value());
    EXPECT_EQ(revealed(*entry.totpConfig->decodedSecret), "abcde");
    ASSERT_TRUE(entry.totpConfig->keeOTPSource.has_value());
    // The source holds the field's name and its query after XML unescaping, so the separator is a
    // plain ampersand.
    EXPECT_EQ(entry.totpConfig->keeOTPSource->opened(testSessionKey()), (KeeOTPSource{"OTP", "key=MFRGGZDF&step=60"}));
    EXPECT_EQ(entry.customFields, (StringFieldMap{{"Other", "x"}}));

    // Each query has one flaw: size 7, step 0, a type or hash mode that is not taken, a repeated
    // key, a parameter without a value, an empty key. The field then stays a custom field, so its
    // text is not lost.
    for (const char* query : {"key=MFRGGZDF&amp;size=7", "key=MFRGGZDF&amp;step=0", "key=MFRGGZDF&amp;type=hotp",
                              "key=MFRGGZDF&amp;otphashmode=MD5", "key=MFRGGZDF&amp;key=MFRGGZDF",
                              "key=MFRGGZDF&amp;flag", "key="}) {
        KPEntry rejected = entryWith({{"OTP", query}});
        EXPECT_FALSE(rejected.totpConfig.has_value()) << query;
        EXPECT_TRUE(rejected.customFields.count("OTP")) << query;
    }
}

TEST(KDBXXMLOTP, SecretEncodings) {
    auto bytes = [](std::string_view key, std::string_view encoding) -> std::optional<std::string> {
        auto decoded = KDBXXMLParser::decodeOTPSecret(key, encoding);
        if (!decoded) return std::nullopt;
        return std::string(decoded->begin(), decoded->end());
    };
    // Encoding names match in any case, and Base32 text may be lower case, but padding and inner
    // spaces are refused.
    EXPECT_EQ(bytes("mfrggzdf", "Base32"), "abcde");
    EXPECT_EQ(bytes("MFRGGZDF==", "base32"), std::nullopt);
    EXPECT_EQ(bytes("MFRG GZDF", "base32"), std::nullopt);
    // M is 01100 and E is 00100: the first eight bits, 01100001, are "a" and the two left over are
    // 00. With F, 00101, they are 01.
    EXPECT_EQ(bytes("ME", "base32"), "a");
    EXPECT_EQ(bytes("MF", "base32"), std::nullopt);  // unused bits set
    EXPECT_EQ(bytes("MFR", "base32"), std::nullopt);  // a length no byte count gives
    EXPECT_EQ(bytes("YWJjZGU=", "BASE64"), "abcde");
    // Base64 needs its padding, unlike Base32 above, which refuses it.
    EXPECT_EQ(bytes("YWJjZGU", "base64"), std::nullopt);
    EXPECT_EQ(bytes("YWJjZGV=", "base64"), std::nullopt);  // non-zero unused bits
    EXPECT_EQ(bytes("6162", "hex"), "ab");
    EXPECT_EQ(bytes("616", "hex"), std::nullopt);
    // A plus sign inside a pair is accepted, so "+f" is the single byte 0x0F; a minus sign is
    // refused.
    EXPECT_EQ(bytes("+f", "hex"), "\x0f");
    EXPECT_EQ(bytes("-1", "hex"), std::nullopt);
    EXPECT_EQ(bytes("zz", "hex"), std::nullopt);
    EXPECT_EQ(bytes("plain text", "UTF8"), "plain text");
    EXPECT_EQ(bytes("abc", "latin1"), std::nullopt);
}

TEST(KDBXXMLOTP, HiddenFieldsAndPasskeys) {
    EXPECT_FALSE(KDBXXMLParser::EntryBuilder::keepsCustomField("TimeOtp-Secret-Hex", std::nullopt));
    EXPECT_FALSE(KDBXXMLParser::EntryBuilder::keepsCustomField("TOTP Settings", std::nullopt));
    EXPECT_FALSE(KDBXXMLParser::EntryBuilder::keepsCustomField("KPEX_PASSKEY_PRIVATE_KEY_PEM", std::nullopt));
    // The second argument names the field that was read as a query; that field is dropped, while
    // the same kind of name without it is kept.
    EXPECT_FALSE(KDBXXMLParser::EntryBuilder::keepsCustomField("Otp", std::string("Otp")));
    EXPECT_TRUE(KDBXXMLParser::EntryBuilder::keepsCustomField("OTP", std::nullopt));
    // The TimeOtp- prefix is matched with its exact case.
    EXPECT_TRUE(KDBXXMLParser::EntryBuilder::keepsCustomField("timeotp-x", std::nullopt));
    EXPECT_TRUE(KDBXXMLParser::EntryBuilder::keepsCustomField("KPEX_PASSKEY_RELYING_PARTY", std::nullopt));
}

}  // namespace
}  // namespace tessaly
