/*
 * Parses otpauth links and checks the fields that come out, or the error code when a link is
 * refused. Accepted links show how the label, the parameters and the defaults combine, and what is
 * normalised before it is stored. Refused links show in which order the faults are looked for,
 * since a link can have several but reports one. Fields are compared after decoding, while rawURI
 * is compared with the link text.
 */
#include <gtest/gtest.h>

#include "Tessaly/model/OTPAuthURI.hpp"

namespace tessaly {
namespace {

using Code = OTPAuthURIErrorCode;

// Copies the secret into an ordinary string so that it can be compared with literals and printed
// on failure.
std::string str(const SecureString& s) { return std::string(s.begin(), s.end()); }

TEST(OTPAuthURI, ReadsLabelIssuerAccountAndDefaults) {
    // The label is split at the colon and percent-decoded, so %20 becomes a space and %40 an "@".
    // Period, digits and algorithm are absent from the link and take their defaults.
    auto uri = OTPAuthURI::parse(
        "otpauth://totp/ACME%20Co:john.doe%40email.com?secret=HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ&issuer=ACME%20Co");
    EXPECT_EQ(uri.issuer, "ACME Co");
    EXPECT_EQ(uri.accountName, "john.doe@email.com");
    EXPECT_EQ(str(uri.secret), "HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ");
    EXPECT_EQ(uri.period, 30);
    EXPECT_EQ(uri.digits, 6);
    EXPECT_EQ(uri.algorithm, TOTPAlgorithm::sha1);
    EXPECT_EQ(str(uri.rawURI),
              "otpauth://totp/ACME%20Co:john.doe%40email.com?secret=HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ&issuer=ACME%20Co");
}

TEST(OTPAuthURI, NormalisesSchemeTypeAndSecretButKeepsTheRest) {
    // The secret decodes to "mzxw 6ytb oi==", then loses its spaces and padding and is put in
    // capitals: MZXW6YTBOI.
    auto uri = OTPAuthURI::parse("  \n OTPAUTH://TOTP/Label?secret=mzxw%206ytb%20oi==&Issuer=Big+Co \r\n");
    EXPECT_EQ(str(uri.secret), "MZXW6YTBOI");
    // In the raw link only the outer white space is trimmed and the scheme and type are made lower
    // case. The secret keeps its small letters and escapes there.
    EXPECT_EQ(str(uri.rawURI), "otpauth://totp/Label?secret=mzxw%206ytb%20oi==&Issuer=Big+Co");
    EXPECT_EQ(uri.issuer, "Big+Co");  // a "+" is not a space
    EXPECT_EQ(uri.accountName, "Label");
}

TEST(OTPAuthURI, IssuerFallsBackToTheLabel) {
    struct Case { const char* link; std::optional<std::string> issuer; std::optional<std::string> account; };
    // A blank issuer parameter, here a space and a tab, counts as missing and the label's issuer
    // is used; a filled one beats the label. In "%20:%20a%3Ab%20" the first colon divides the
    // label, the empty issuer is dropped, and the account is trimmed to "a:b".
    const Case cases[] = {
        {"otpauth://totp/Lbl:acc?secret=MY&issuer=%20%09", "Lbl", "acc"},
        {"otpauth://totp/Lbl:acc?secret=MY&issuer=", "Lbl", "acc"},
        {"otpauth://totp/Lbl:acc?secret=MY&issuer=Param", "Param", "acc"},
        {"otpauth://totp/acc?secret=MY", std::nullopt, "acc"},
        {"otpauth://totp/Iss:?secret=MY", "Iss", std::nullopt},
        {"otpauth://totp/%20:%20a%3Ab%20?secret=MY", std::nullopt, "a:b"},
        {"otpauth://totp?secret=MY", std::nullopt, std::nullopt},
        {"otpauth://totp/ACME Co:john doe?secret=MY", "ACME Co", "john doe"},
    };
    for (const auto& c : cases) {
        auto uri = OTPAuthURI::parse(c.link);
        EXPECT_EQ(uri.issuer, c.issuer) << c.link;
        EXPECT_EQ(uri.accountName, c.account) << c.link;
    }
}

TEST(OTPAuthURI, AcceptsTheParameterVariants) {
    // Parameter names and the algorithm's value are matched without regard to case.
    auto uri = OTPAuthURI::parse("otpauth://totp/x?SECRET=MY&digits=8&algorithm=sha256&period=60");
    EXPECT_EQ(uri.digits, 8);
    EXPECT_EQ(uri.algorithm, TOTPAlgorithm::sha256);
    EXPECT_EQ(uri.period, 60);
    // "%2B9" decodes to "+9", so a leading plus sign is accepted in a number.
    EXPECT_EQ(OTPAuthURI::parse("otpauth://totp/x?secret=MY&algorithm=Sha512&digits=%2B9").algorithm,
              TOTPAlgorithm::sha512);
    EXPECT_EQ(OTPAuthURI::parse("otpauth://totp/x?secret=MY&period=86400000").period, 86400000);
    // Other parameters and other encoders are ignored.
    EXPECT_NO_THROW(OTPAuthURI::parse("otpauth://totp/x?secret=MY&image=https://a/b.png&counter=3&encoder=x"));
}

TEST(OTPAuthURI, FirstValuedOccurrenceOfANameWins) {
    EXPECT_EQ(str(OTPAuthURI::parse("otpauth://totp/x?secret=MY&secret=MZXW6").secret), "MY");
    // A name with no equals sign has no value and is passed over in favour of the next occurrence,
    // whatever its case.
    EXPECT_EQ(str(OTPAuthURI::parse("otpauth://totp/x?secret&Secret=MZXW6").secret), "MZXW6");
    // The later 99 would be refused by itself, but it is never looked at.
    EXPECT_EQ(OTPAuthURI::parse("otpauth://totp/x?secret=MY&digits=7&digits=99").digits, 7);
    try {
        // The first value decides even when it is invalid; the good secret after it does not
        // rescue the link.
        OTPAuthURI::parse("otpauth://totp/x?secret=!!&secret=MY");
        FAIL();
    } catch (const OTPAuthURIError& e) {
        EXPECT_EQ(e.code(), Code::missingOrInvalidSecret);
    }
}

TEST(OTPAuthURI, RejectsWithTheFirstFaultInOrder) {
    struct Case { const char* link; Code code; };
    // The checks run in the order scheme, type, secret, other parameters: "secret=M&algorithm=MD5"
    // reports the secret, and "encoder=Steam" without a secret reports the type. A lone "M"
    // carries 5 bits, too few for one byte, while "MY" is enough. "%206" decodes to a space and 6,
    // which is refused, although spaces inside a secret are dropped.
    const Case cases[] = {
        {"https://example.com/?secret=MY", Code::notAnOTPAuthURI},
        {"just some text", Code::notAnOTPAuthURI},
        {"", Code::notAnOTPAuthURI},
        {"otp auth://totp/x?secret=MY", Code::notAnOTPAuthURI},
        {"otpauth://totp/x?secret=M%ZZ", Code::notAnOTPAuthURI},
        {"otpauth://hotp/x?secret=MY&counter=1", Code::unsupportedType},
        {"otpauth:totp/x?secret=MY", Code::unsupportedType},
        {"otpauth:///x?secret=MY", Code::unsupportedType},
        {"otpauth://totp/x?secret=MY&encoder=STEAM", Code::unsupportedType},
        {"otpauth://totp/x?encoder=Steam", Code::unsupportedType},
        {"otpauth://totp/x", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret=", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret=MY1", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret=M", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret=%20%3D", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret=M&algorithm=MD5", Code::missingOrInvalidSecret},
        {"otpauth://totp/x?secret=MY&algorithm=SHA-1", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&algorithm=MD5&digits=0", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&digits=0", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&digits=10", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&digits=six", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&digits=%206", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&digits=%2B-6", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&digits=", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&period=0", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&period=-30", Code::invalidParameter},
        {"otpauth://totp/x?secret=MY&period=99999999999999999999", Code::invalidParameter},
    };
    for (const auto& c : cases) {
        try {
            OTPAuthURI::parse(c.link);
            ADD_FAILURE() << "accepted " << c.link;
        } catch (const OTPAuthURIError& e) {
            EXPECT_EQ(e.code(), c.code) << c.link << " gave " << e.what();
        }
    }
}

TEST(OTPAuthURI, EqualityComparesEveryField) {
    auto a = OTPAuthURI::parse("otpauth://totp/i:a?secret=MY");
    EXPECT_EQ(a, OTPAuthURI::parse("otpauth://totp/i:a?secret=MY"));
    // Both secrets normalise to MY, so the two values differ only in the raw link. In the next
    // line the period equals the default, and again only the raw link differs.
    EXPECT_NE(a, OTPAuthURI::parse("otpauth://totp/i:a?secret=my"));  // rawURI differs
    EXPECT_NE(a, OTPAuthURI::parse("otpauth://totp/i:a?secret=MY&period=30"));
}

}  // namespace
}  // namespace tessaly
