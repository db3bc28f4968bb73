#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/crypto/P256.hpp"
#include "support/Hex.hpp"

namespace tessaly::crypto {
namespace {

using tessaly::testing::fromHex;
using tessaly::testing::toHex;

// The curve's base point G = 1 * G, and the group order n.
constexpr const char* gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr const char* gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr const char* order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

Bytes scalar(std::uint8_t last) {
    Bytes s(32, 0);
    s[31] = last;
    return s;
}

TEST(P256, RawScalarGivesTheExpectedPublicPoint) {
    auto one = P256PrivateKey::fromRawScalar(scalar(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(toHex(one->publicKey().x963Representation()), std::string("04") + gx + gy);
    EXPECT_EQ(toHex(one->publicKey().rawRepresentation()), std::string(gx) + gy);
    EXPECT_EQ(toHex(one->rawScalar()), toHex(scalar(1)));

    Bytes nMinusOne = fromHex(order);
    nMinusOne[31] -= 1;
    EXPECT_TRUE(P256PrivateKey::fromRawScalar(nMinusOne));
}

TEST(P256, RawScalarOutsideTheGroupIsRejected) {
    const Bytes bad[] = {scalar(0), fromHex(order), Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1)};
    for (const auto& s : bad) EXPECT_FALSE(P256PrivateKey::fromRawScalar(s)) << toHex(s);
}

TEST(P256, SignatureVerifiesAndBindsTheMessage) {
    auto key = P256PrivateKey::generate();
    Bytes message = toBytes("authenticator data and client hash");
    Bytes sig = key.signature(message);
    EXPECT_EQ(sig[0], 0x30);  // DER SEQUENCE
    EXPECT_TRUE(key.publicKey().isValidSignature(sig, message));

    Bytes altered = message;
    altered[0] ^= 1;
    EXPECT_FALSE(key.publicKey().isValidSignature(sig, altered));
    EXPECT_FALSE(P256PrivateKey::generate().publicKey().isValidSignature(sig, message));
    EXPECT_FALSE(key.publicKey().isValidSignature(Bytes{0x30, 0x00}, message));
}

TEST(P256, Pkcs8RoundTripsThroughDerAndPem) {
    auto key = P256PrivateKey::generate();
    SecureBytes der = key.pkcs8DER();
    auto back = P256PrivateKey::fromDER(der);
    ASSERT_TRUE(back);
    EXPECT_EQ(toHex(back->rawScalar()), toHex(key.rawScalar()));

    SecureString pem = key.pkcs8PEM();
    std::string_view text(pem.data(), pem.size());
    EXPECT_TRUE(text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("-----END PRIVATE KEY-----\n"));
    std::string body;
    for (char c : text.substr(28, text.size() - 28 - 26)) {
        if (c != '\n') body += c;
    }
    auto decoded = base64Decode(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(toHex(*decoded), toHex(der));
}

TEST(P256, DerParsingRejectsOtherInput) {
    SecureBytes der = P256PrivateKey::generate().pkcs8DER();
    Bytes trailing(der.begin(), der.end());
    trailing.push_back(0);
    Bytes truncated(der.begin(), der.end() - 1);
    EXPECT_FALSE(P256PrivateKey::fromDER(trailing));
    EXPECT_FALSE(P256PrivateKey::fromDER(truncated));
    EXPECT_FALSE(P256PrivateKey::fromDER(Bytes{}));
    EXPECT_FALSE(P256PrivateKey::fromDER(scalar(1)));
}

TEST(P256, PublicPointMustLieOnTheCurve) {
    Bytes g = fromHex(std::string("04") + gx + gy);
    EXPECT_TRUE(P256PublicKey::fromX963(g));
    Bytes off = g;
    off[64] ^= 1;
    EXPECT_FALSE(P256PublicKey::fromX963(off));
    Bytes compressedPrefix = g;
    compressedPrefix[0] = 0x02;
    EXPECT_FALSE(P256PublicKey::fromX963(compressedPrefix));
    EXPECT_FALSE(P256PublicKey::fromX963(ByteView(g).first(64)));
    EXPECT_TRUE(P256PublicKey::fromRaw(ByteView(g).subspan(1)));
}

TEST(P256, KeyAgreementMatchesOnBothSidesAndIsTheSharedX) {
    auto a = P256PrivateKey::generate();
    auto b = P256PrivateKey::generate();
    SecureBytes ab = a.sharedSecret(b.publicKey());
    EXPECT_EQ(ab.size(), 32u);
    EXPECT_EQ(toHex(ab), toHex(b.sharedSecret(a.publicKey())));
    // With the scalar 1 the shared point is the peer's own public point.
    auto one = P256PrivateKey::fromRawScalar(scalar(1));
    EXPECT_EQ(toHex(one->sharedSecret(b.publicKey())), toHex(b.publicKey().rawRepresentation()).substr(0, 64));
}

TEST(P256, CompactRepresentableKeysHaveTheSmallerY) {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    for (int i = 0; i < 8; ++i) {
        Bytes raw = P256PrivateKey::generateCompactRepresentable().publicKey().rawRepresentation();
        BIGNUM* y = BN_bin2bn(raw.data() + 32, 32, nullptr);
        BIGNUM* negY = BN_new();
        BN_sub(negY, p, y);
        EXPECT_LE(BN_cmp(y, negY), 0);
        BN_free(y);
        BN_free(negY);
    }
    BN_free(p);
}

}  // namespace
}  // namespace tessaly::crypto
