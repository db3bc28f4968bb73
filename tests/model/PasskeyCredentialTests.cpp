#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using tessaly::testing::fromHex;
using tessaly::testing::toHex;
using PasskeyCode = PasskeyErrorCode;

// One key in both PEM forms, made with:
//   openssl ecparam -name prime256v1 -genkey -noout -out sec1.pem
//   openssl pkcs8 -topk8 -nocrypt -in sec1.pem -out pkcs8.pem
constexpr std::string_view sec1PEM =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIEqfjeT5NWFNGJApId3lfo+gZMz9gpoUz3rMwX/sx319oAoGCCqGSM49\n"
    "AwEHoUQDQgAEzwz2Rdx6L62lKlBV/JwpPITv/D3AkOft+Kg8e0kiyc6v/3Q6WlHj\n"
    "yNOwQTN9zjJrDPM5M8hswNAxF+cYa1Vh0Q==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view pkcs8PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSp+N5Pk1YU0YkCkh\n"
    "3eV+j6BkzP2CmhTPeszBf+zHfX2hRANCAATPDPZF3HovraUqUFX8nCk8hO/8PcCQ\n"
    "5+34qDx7SSLJzq//dDpaUePI07BBM33OMmsM8zkzyGzA0DEX5xhrVWHR\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view scalarHex = "4a9f8de4f935614d18902921dde57e8fa064ccfd829a14cf7accc17fecc77d7d";
// A P-384 key (openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp384r1).
constexpr std::string_view p384PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAsOAZeUyo/3AhMCpXv\n"
    "YxhI6i4gDxxuzoVMrW/EsVOUFrLIf1glTlyor7zWAo/QyiyhZANiAARdxRSe1K4e\n"
    "gud86m/BRumbvKXmDHIF0SngU0mM449OfPWxAFcqNvRqIR7Th4Yr6eBNUPnygUcr\n"
    "m03Hl3FolZY7/vdC/IYDQU+6Xyyyxi3Y/AwmEgdRcc69leA7WJLh/gs=\n"
    "-----END PRIVATE KEY-----\n";

// SHA-256 of "example.com".
constexpr std::string_view exampleHash = "a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce1947";
// The base point G, the public key of the scalar 1.
constexpr std::string_view gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

std::string withCRLF(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string pemOf(ByteView der) {
    return "-----BEGIN PRIVATE KEY-----\n" + base64Encode(der) + "\n-----END PRIVATE KEY-----\n";
}

PasskeyCode passkeyErrorOf(std::string_view pem) {
    try {
        PasskeyCredential::privateKeyFromPEM(pem);
    } catch (const PasskeyError& e) {
        return e.code();
    }
    ADD_FAILURE() << "accepted: " << pem;
    return PasskeyCode::credentialNotFound;
}

TEST(PasskeyCredential, ReadsEveryFormOfTheSameKey) {
    Bytes scalar = fromHex(scalarHex);
    // A SEC1 structure without the curve, which the DER readers refuse: the scalar is
    // found by its octet string.
    Bytes bareSec1 = fromHex("302502010104 20");
    bareSec1.insert(bareSec1.end(), scalar.begin(), scalar.end());
    const std::pair<const char*, std::string> forms[] = {
        {"PKCS#8", std::string(pkcs8PEM)},
        {"SEC1", std::string(sec1PEM)},
        {"PKCS#8 CRLF", withCRLF(pkcs8PEM)},
        {"SEC1 CRLF", withCRLF(sec1PEM)},
        {"bare scalar", pemOf(scalar)},
        {"scalar without markers", " \t" + base64Encode(scalar) + "\t "},
        {"SEC1 without curve", pemOf(bareSec1)},
    };
    for (const auto& [name, pem] : forms) {
        auto key = PasskeyCredential::privateKeyFromPEM(pem);
        EXPECT_EQ(toHex(key.rawScalar()), scalarHex) << name;
    }
}

TEST(PasskeyCredential, ScanTakesTheLastUsableOctetString) {
    Bytes scalar = fromHex(scalarHex);
    Bytes data = fromHex("0420");
    data.insert(data.end(), scalar.begin(), scalar.end());
    data.push_back(0x04);
    data.push_back(0x20);
    data.insert(data.end(), 32, 0xFF);  // above the group order: not a key
    EXPECT_EQ(toHex(PasskeyCredential::privateKeyFromPEM(pemOf(data)).rawScalar()), scalarHex);

    Bytes one(32, 0);
    one[31] = 1;
    Bytes two = one;
    two[31] = 2;
    Bytes both = fromHex("0420");
    both.insert(both.end(), one.begin(), one.end());
    both.insert(both.end(), {0x04, 0x20});
    both.insert(both.end(), two.begin(), two.end());
    EXPECT_EQ(toHex(PasskeyCredential::privateKeyFromPEM(pemOf(both)).rawScalar()), toHex(two));
}

TEST(PasskeyCredential, RejectsTextThatIsNotAKey) {
    Bytes zeros(32, 0);
    struct Case { const char* name; std::string pem; PasskeyCode code; };
    const Case cases[] = {
        {"comment line", "-----BEGIN PRIVATE KEY-----\n# mine\n" + std::string(pkcs8PEM.substr(28)), PasskeyCode::invalidPEM},
        {"inner space", std::string(pkcs8PEM).replace(40, 0, " "), PasskeyCode::invalidPEM},
        {"other markers", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----", PasskeyCode::invalidPEM},
        {"missing padding", "Zg", PasskeyCode::invalidPEM},
        {"empty", "", PasskeyCode::invalidKeyData},
        {"33 bytes", pemOf(Bytes(33, 7)), PasskeyCode::invalidKeyData},
        {"zero scalar", pemOf(zeros), PasskeyCode::invalidKeyData},
        {"no octet string", pemOf(Bytes(40, 7)), PasskeyCode::invalidKeyData},
        {"P-384 key", std::string(p384PEM), PasskeyCode::invalidKeyData},
    };
    for (const auto& c : cases) EXPECT_EQ(passkeyErrorOf(c.pem), c.code) << c.name;

    try {
        PasskeyCredential::privateKeyFromPEM("not base64!");
    } catch (const PasskeyError& e) {
        EXPECT_STREQ(e.what(), "Invalid PEM-encoded private key");
    }
    try {
        PasskeyCredential::privateKeyFromPEM("");
    } catch (const PasskeyError& e) {
        EXPECT_STREQ(e.what(), "Could not extract EC P-256 key data");
    }
}

TEST(PasskeyCredential, AuthenticatorDataLayout) {
    EXPECT_EQ(toHex(PasskeyCredential::authenticatorData("example.com", 0, PasskeyCredential::assertionFlags)),
              std::string(exampleHash) + "1d00000000");
    EXPECT_EQ(toHex(PasskeyCredential::authenticatorData("example.com", 0x01020304, 0x5D)),
              std::string(exampleHash) + "5d01020304");
    EXPECT_EQ(PasskeyCredential::authenticatorData("", 0, 0).size(), 37u);
}

TEST(PasskeyCredential, AttestationObjectBytes) {
    Bytes one(32, 0);
    one[31] = 1;
    auto key = crypto::P256PrivateKey::fromRawScalar(one);
    Bytes credentialID(32);
    for (int i = 0; i < 32; ++i) credentialID[i] = static_cast<std::uint8_t>(i);

    Bytes object = PasskeyCredential::attestationObject("example.com", credentialID, *key);
    std::string expected = std::string("a3") +
                           "63666d74" "646e6f6e65" +                    // "fmt": "none"
                           "6761747453746d74" "a0" +                    // "attStmt": {}
                           "686175746844617461" "58a4" +                // "authData": 164 bytes
                           std::string(exampleHash) + "5d" "00000000" +  // rp hash, flags, count
                           "6e1a7c3b2f944d0e9b58c4a1e7f3d2b6" +          // AAGUID
                           "0020" + toHex(credentialID) +               // identifier
                           "a501020326200121" "5820" + std::string(gx) + "22" "5820" + std::string(gy);
    EXPECT_EQ(toHex(object), expected);
    EXPECT_EQ(PasskeyCredential::aaguid().string(), "6E1A7C3B-2F94-4D0E-9B58-C4A1E7F3D2B6");

    // Identifiers past 23 and 255 bytes keep the shortest CBOR heads.
    Bytes longID(300, 0xAB);
    Bytes longer = PasskeyCredential::attestationObject("example.com", longID, *key);
    std::size_t authLength = 37 + 16 + 2 + 300 + 77;
    EXPECT_EQ(toHex(ByteView(longer).subspan(28, 3)), "5901" + toHex(Bytes{static_cast<std::uint8_t>(authLength - 256)}));
    EXPECT_EQ(longer.size(), 28 + 3 + authLength);
}

// An OpenSSL key from the COSE coordinates, built without the code under test.
EVP_PKEY* openSSLKeyFromCose(ByteView x, ByteView y) {
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

bool openSSLVerifies(EVP_PKEY* key, ByteView signature, ByteView message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    int ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return ok == 1;
}

TEST(PasskeyCredential, RegistrationAndAssertionVerifyWithOpenSSL) {
    // Registration: a fresh key kept as PKCS#8 PEM, and its attestation.
    auto fresh = crypto::P256PrivateKey::generateCompactRepresentable();
    SecureString pem = fresh.pkcs8PEM();
    Bytes credentialID(32, 0x5A);
    Bytes object = PasskeyCredential::attestationObject("login.example.org", credentialID, fresh);
    ASSERT_EQ(object.size(), 30u + 164u);
    ByteView cose = ByteView(object).subspan(object.size() - 77);
    EVP_PKEY* registered = openSSLKeyFromCose(cose.subspan(10, 32), cose.subspan(45, 32));
    ASSERT_NE(registered, nullptr);

    // Assertion: the key read back from its PEM signs authenticator data and client hash.
    auto key = PasskeyCredential::privateKeyFromPEM(std::string_view(pem.data(), pem.size()));
    Bytes message = PasskeyCredential::authenticatorData("login.example.org", 0, PasskeyCredential::assertionFlags);
    Bytes clientDataHash = crypto::sha256(view(R"({"type":"webauthn.get"})"));
    message.insert(message.end(), clientDataHash.begin(), clientDataHash.end());
    Bytes signature = key.signature(message);

    EXPECT_TRUE(openSSLVerifies(registered, signature, message));
    message[32] ^= 0x01;
    EXPECT_FALSE(openSSLVerifies(registered, signature, message));
    EVP_PKEY_free(registered);
}

TEST(PasskeyCredential, FromEntryNeedsEveryPart) {
    SymmetricKey sessionKey = SymmetricKey::random();
    auto sealed = std::optional(EncryptedValue::seal(pkcs8PEM, sessionKey));
    const StringFieldMap full{
        {"KPEX_PASSKEY_CREDENTIAL_ID", "cred"}, {"KPEX_PASSKEY_RELYING_PARTY", "example.com"},
        {"KPEX_PASSKEY_USERNAME", "ann"},       {"KPEX_PASSKEY_USER_HANDLE", "handle"},
        {"KPEX_PASSKEY_GENERATED_USER_ID", "old-cred"}, {"KPXC_PASSKEY_USERNAME", "old-ann"},
    };
    auto credential = PasskeyCredential::fromEntry(full, sealed);
    ASSERT_TRUE(credential);
    EXPECT_EQ(*credential, (PasskeyCredential{"cred", *sealed, "example.com", "ann", "handle"}));

    auto without = [&](std::string_view name, std::optional<std::string> replacement = std::nullopt) {
        StringFieldMap fields = full;
        fields.erase(std::string(name));
        if (replacement) fields[std::string(name)] = *replacement;
        return fields;
    };
    // The older names stand in for missing or empty current ones.
    auto legacy = PasskeyCredential::fromEntry(without("KPEX_PASSKEY_USERNAME", ""), sealed);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->username, "old-ann");
    EXPECT_EQ(PasskeyCredential::fromEntry(without("KPEX_PASSKEY_CREDENTIAL_ID"), sealed)->credentialID, "old-cred");

    EXPECT_FALSE(PasskeyCredential::fromEntry(without("KPEX_PASSKEY_USER_HANDLE"), sealed));
    EXPECT_FALSE(PasskeyCredential::fromEntry(without("KPEX_PASSKEY_USER_HANDLE", ""), sealed));
    EXPECT_FALSE(PasskeyCredential::fromEntry(without("KPEX_PASSKEY_RELYING_PARTY"), sealed));
    EXPECT_FALSE(PasskeyCredential::fromEntry(full, std::nullopt));
    EXPECT_FALSE(PasskeyCredential::fromEntry(full, EncryptedValue()));
    StringFieldMap noIDs = without("KPEX_PASSKEY_CREDENTIAL_ID");
    noIDs.erase("KPEX_PASSKEY_GENERATED_USER_ID");
    EXPECT_FALSE(PasskeyCredential::fromEntry(noIDs, sealed));
    // Names match case-sensitively.
    StringFieldMap lower = without("KPEX_PASSKEY_RELYING_PARTY");
    lower["kpex_passkey_relying_party"] = "example.com";
    EXPECT_FALSE(PasskeyCredential::fromEntry(lower, sealed));

    EXPECT_EQ(PasskeyCredential::allFieldNames().size(), 7u);
    EXPECT_EQ(PasskeyCredential::protectedFieldNames(),
              (std::set<std::string, std::less<>>{"KPEX_PASSKEY_CREDENTIAL_ID", "KPEX_PASSKEY_PRIVATE_KEY_PEM",
                                                  "KPEX_PASSKEY_USER_HANDLE"}));
}

}  // namespace
}  // namespace tessaly
