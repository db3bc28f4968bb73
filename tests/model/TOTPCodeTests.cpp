/*
 * Verifies time-based codes from the hash up to the text shown, and the Base32 form in which
 * secrets are typed. Code generation takes raw secret bytes, digits, period and time, and brings
 * out-of-range numbers into range instead of failing. Base32 has two entry points of different
 * strictness: decoding forgives case, spacing and padding, while normalizing accepts only text
 * that the encoder itself could have written, apart from case.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"

namespace tessaly {
namespace {

// The seeds are 20, 32 and 64 bytes long, the output sizes of the three hashes. Using the 20-byte
// seed for all three would not reproduce the expected codes.
const std::string_view sha1Seed = "12345678901234567890";
const std::string_view sha256Seed = "12345678901234567890123456789012";
const std::string_view sha512Seed = "1234567890123456789012345678901234567890123456789012345678901234";

Date at(double unixSeconds) { return Date::fromUnixSeconds(unixSeconds); }

TEST(TOTPCode, Rfc6238AppendixBVectors) {
    struct Case { double time; const char* sha1; const char* sha256; const char* sha512; };
    // The times 1111111109 and 1111111111 lie on either side of a step: 1111111110 / 30 is exactly
    // 37037037. The last time is above 2^32, so seconds held in 32 bits would give a wrong code.
    const Case cases[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(generateCode(view(sha1Seed), TOTPAlgorithm::sha1, 8, 30, at(c.time)), c.sha1) << c.time;
        EXPECT_EQ(generateCode(view(sha256Seed), TOTPAlgorithm::sha256, 8, 30, at(c.time)), c.sha256) << c.time;
        EXPECT_EQ(generateCode(view(sha512Seed), TOTPAlgorithm::sha512, 8, 30, at(c.time)), c.sha512) << c.time;
    }
}

TEST(TOTPCode, DigitsAndPeriodAreClamped) {
    auto code = [](std::int64_t digits, std::int64_t period, double time) {
        return generateCode(view(sha1Seed), TOTPAlgorithm::sha1, digits, period, at(time));
    };
    // 1111111109 truncates to ...07081804: a leading zero stays at six digits.
    EXPECT_EQ(code(6, 30, 1111111109), "081804");
    // Zero or fewer digits become one, the last digit of 07081804. The upper limit is nine, so
    // asking for ten gives the same code as nine.
    EXPECT_EQ(code(0, 30, 1111111109), "4");
    EXPECT_EQ(code(-3, 30, 1111111109), "4");
    EXPECT_EQ(code(9, 30, 1111111109), code(10, 30, 1111111109));
    EXPECT_EQ(code(9, 30, 1111111109).size(), 9u);
    // A period of 0 or below counts every second; fractions of a second are dropped.
    EXPECT_EQ(code(8, 0, 1234567890), code(8, 1, 1234567890.9));
    EXPECT_EQ(code(8, -30, 1234567890), code(8, 1, 1234567890));
    // With a period of one second, neighbouring seconds use different counters.
    EXPECT_NE(code(8, 1, 1234567890), code(8, 1, 1234567891));
    // Before 1970 counts as the first counter.
    EXPECT_EQ(code(8, 30, -100), code(8, 30, 0));
}

TEST(TOTPCode, SecondsRemainingRunsFromPeriodDownToOne) {
    struct Case { std::int64_t period; double time; std::int64_t expected; };
    // The result is the period less the time modulo the period, with fractions dropped first:
    // 89.99 counts as 89, and 30 - 29 = 1. It never reaches 0, since at 90 a new period starts
    // with 30. Periods below one are treated as one.
    const Case cases[] = {
        {30, 60, 30}, {30, 61, 29}, {30, 89, 1}, {30, 89.99, 1}, {30, 90, 30},
        {0, 1000, 1}, {-5, 1000, 1}, {1, 1000.5, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(secondsRemaining(c.period, at(c.time)), c.expected) << c.time;
}

TEST(TOTPAlgorithm, RawValuesMatchExactly) {
    EXPECT_EQ(totpAlgorithmFromRawValue("SHA1"), TOTPAlgorithm::sha1);
    EXPECT_EQ(totpAlgorithmFromRawValue("SHA256"), TOTPAlgorithm::sha256);
    EXPECT_EQ(totpAlgorithmFromRawValue("SHA512"), TOTPAlgorithm::sha512);
    // No trimming and no case folding: an unknown name gives no algorithm rather than a default.
    for (const char* other : {"sha1", "SHA-1", "SHA1 ", "", "MD5"}) EXPECT_FALSE(totpAlgorithmFromRawValue(other));
    EXPECT_EQ(rawValue(TOTPAlgorithm::sha256), "SHA256");
}

std::string asText(const SecureBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base32, Rfc4648VectorsRoundTrip) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (auto [plain, encoded] : cases) {
        // The encoder writes no "=" padding, so "f" gives "MY" and not eight characters.
        EXPECT_EQ(std::string_view(TOTPGenerator::encodeBase32(view(plain))), encoded);
        auto decoded = TOTPGenerator::decodeBase32(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(asText(*decoded), plain);
    }
}

TEST(Base32, DecodingIsLenientAboutCaseSpacingAndPadding) {
    for (const char* text : {"mzxw6ytboi", "MZXW 6YTB OI", "MZXW6YTBOI======", "\tmzxw6\r\nytb=oi "}) {
        auto decoded = TOTPGenerator::decodeBase32(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(asText(*decoded), "foobar") << text;
    }
    // Too few bits for a byte, or nothing but skipped characters: no bytes, yet valid.
    for (const char* text : {"M", "", " =\t"}) {
        auto decoded = TOTPGenerator::decodeBase32(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_TRUE(decoded->empty()) << text;
    }
    // The digits 0, 1 and 8 are not in the Base32 alphabet. One bad character rejects the whole
    // text, even when valid characters came before it.
    for (const char* text : {"MZXW1", "MZ-XW", "MZ0", "MZ8", "ÄA"}) {
        EXPECT_FALSE(TOTPGenerator::decodeBase32(text)) << text;
    }
}

TEST(Base32, NormalizedSecretAcceptsOnlyCanonicalText) {
    // Lower case is accepted and raised, so equal secrets end up as equal text.
    EXPECT_EQ(std::string_view(*TOTPGenerator::normalizedBase32Secret("mzxW6ytboi")), "MZXW6YTBOI");
    EXPECT_EQ(std::string_view(*TOTPGenerator::normalizedBase32Secret("MY")), "MY");
    // Spaces, padding, a length no byte count gives, non-zero leftover bits, no whole byte.
    for (const char* text : {"", "MZXW 6YTBOI", "MZXW6YTBOI==", "MZX", "MZ", "MZXW6YTBOJ", "M", "MZXW1"}) {
        EXPECT_FALSE(TOTPGenerator::normalizedBase32Secret(text)) << text;
    }
}

}  // namespace
}  // namespace tessaly
