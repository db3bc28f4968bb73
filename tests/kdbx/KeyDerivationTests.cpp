/*
 * Checks how a KDBX key derivation is chosen from a variant map, which parameters and costs it
 * refuses, and that its results match direct AES and Argon2 calls. Most tests build a map, often
 * through argon2(), pass it to derive() with the shared composite key, and use errorOf() to turn
 * the exception into a value that can be compared. The error type shows which stage refused:
 * CryptoError for the identifier or salt, ParseError for ranges and policy limits, Argon2Error for
 * the library itself.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <variant>

#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "kdbx/KdbxTestFiles.hpp"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;
using KDBXParser::VariantMap;
using testing::fromHex;

using AnyError = std::variant<std::monostate, ParseError, CryptoError, Argon2::Argon2Error>;

// Returns the empty alternative when nothing is thrown. A std::get for an error type then throws
// std::bad_variant_access, so a missing error still fails the test. Exceptions of other types are
// not caught here.
AnyError errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ParseError& e) {
        return e;
    } catch (const CryptoError& e) {
        return e;
    } catch (const Argon2::Argon2Error& e) {
        return e;
    }
    return {};
}

const Bytes compositeKey(32, 0xC0);

Bytes uuid(const KDBXIdentifiers::UUIDBytes& id) { return Bytes(id.begin(), id.end()); }

// Supplies only the identifier and a 16-byte salt, so iterations, memory, lanes and version take
// their defaults unless extra sets them. Entries in extra replace these two as well.
VariantMap argon2(const KDBXIdentifiers::UUIDBytes& id, VariantMap extra) {
    VariantMap map{{"$UUID", uuid(id)}, {"S", Bytes(16, 0x5A)}};
    for (auto& [k, v] : extra) map.insert_or_assign(k, v);
    return map;
}

// A policy that is never reached in these tests, so only the parameter checks speak.
SecureBytes derive(const VariantMap& map, KDFExecutionPolicy policy = KDFExecutionPolicy::application()) {
    return KDBXCrypto::deriveKey(compositeKey, map, policy);
}

TEST(AesKDF, MatchesAesEcbThenSha256) {
    const Bytes seed = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const SecureBytes zeroRounds = KDBXCrypto::aesKDF(compositeKey, seed, 0);
    // With no rounds the key reaches the final SHA-256 unchanged.
    EXPECT_EQ(Bytes(zeroRounds.begin(), zeroRounds.end()), crypto::sha256(compositeKey));

    // Three rounds through OpenSSL's ECB as the independent reference.
    Bytes buffer = compositeKey;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, seed.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // ECB carries nothing from one block to the next, so one context serves all rounds. Each pass
    // encrypts both 16-byte halves in place, and whole blocks leave nothing pending, so no final
    // call is needed.
    for (int r = 0; r < 3; ++r) {
        int n = 0;
        EVP_EncryptUpdate(ctx, buffer.data(), &n, buffer.data(), 32);
    }
    EVP_CIPHER_CTX_free(ctx);
    const SecureBytes derived = KDBXCrypto::aesKDF(compositeKey, seed, 3);
    EXPECT_EQ(Bytes(derived.begin(), derived.end()), crypto::sha256(buffer));

    // One byte either side of the required 32. The composite key's length is held to the same rule
    // below.
    for (std::size_t seedLength : {31, 33}) {
        EXPECT_EQ(std::get<CryptoError>(errorOf([&] { KDBXCrypto::aesKDF(compositeKey, Bytes(seedLength), 1); })).code(),
                  CryptoErrorCode::invalidKey);
    }
    EXPECT_EQ(std::get<CryptoError>(errorOf([&] { KDBXCrypto::aesKDF(Bytes(16), seed, 1); })).code(),
              CryptoErrorCode::invalidKey);
}

// A value of the wrong type counts as missing: a text "$UUID" or a text "S" gives the same error
// as no entry at all. The maps are written out here because argon2() would add a salt.
TEST(DeriveKey, RefusesMissingOrUnknownIdentifiers) {
    // The 16 zero bytes of the unknown identifier, as the 32 hex digits the error reports.
    const std::string zeros(32, '0');
    struct Case {
        VariantMap map;
        KDFDescriptor descriptor;
    } cases[] = {
        {{}, {"missing UUID", "Unknown KDF"}},
        {{{"$UUID", std::string("text")}}, {"missing UUID", "Unknown KDF"}},
        {{{"$UUID", Bytes(16, 0)}}, {zeros, "Unknown KDF (" + zeros + ")"}},
        {{{"$UUID", uuid(KDBXIdentifiers::aesKDF)}, {"R", std::uint64_t{1}}}, {"missing salt", "AES-KDF"}},
        {{{"$UUID", uuid(KDBXIdentifiers::argon2d)}}, {"missing salt", "Argon2d"}},
        {{{"$UUID", uuid(KDBXIdentifiers::argon2id)}, {"S", std::string("x")}}, {"missing salt", "Argon2id"}},
    };
    for (const auto& c : cases) {
        const AnyError e = errorOf([&] { derive(c.map); });
        ASSERT_TRUE(std::holds_alternative<CryptoError>(e)) << c.descriptor.identifier;
        EXPECT_EQ(std::get<CryptoError>(e), CryptoError::unsupportedKDF(c.descriptor));
    }
}

TEST(DeriveKey, ChecksParameterRangesInOrder) {
    using D = KDBXIdentifiers::UUIDBytes;
    // The values sit just past their limits. Argon2 needs 8 KiB per lane, so 8191 fails for one
    // lane (8192) and 16384 fails for four (32768). 4294967296 is 2^32, and 4398046511104 bytes
    // are 2^32 KiB, each one more than 32 bits can hold.
    struct Case {
        D id;
        VariantMap extra;
        std::string text;
    } cases[] = {
        {KDBXIdentifiers::argon2d, {{"I", std::uint64_t{0}}}, "iterations 0 must be >= 1"},
        {KDBXIdentifiers::argon2d, {{"P", std::uint32_t{0}}}, "parallelism 0 not in 1...16777215"},
        {KDBXIdentifiers::argon2d, {{"P", std::uint32_t{16777216}}}, "parallelism 16777216 not in 1...16777215"},
        {KDBXIdentifiers::argon2d, {{"M", std::uint64_t{8191}}}, "memory 8191 bytes below Argon2 minimum for 1 lanes"},
        {KDBXIdentifiers::argon2d,
         {{"M", std::uint64_t{16384}}, {"P", std::uint32_t{4}}},
         "memory 16384 bytes below Argon2 minimum for 4 lanes"},
        {KDBXIdentifiers::argon2id, {{"V", std::uint32_t{0x12}}}, "unsupported Argon2 version 0x12"},
        {KDBXIdentifiers::argon2id, {{"V", std::uint32_t{0xABC}}}, "unsupported Argon2 version 0xABC"},
        // Checked after the policy, which a huge work figure would trip first; so give no work limit.
        {KDBXIdentifiers::argon2id,
         {{"I", std::uint64_t{4294967296}}, {"M", std::uint64_t{8192}}},
         "iterations 4294967296 overflows UInt32"},
        {KDBXIdentifiers::argon2id, {{"M", std::uint64_t{4398046511104}}}, "memory 4398046511104 bytes overflows UInt32 KiB"},
    };
    // The fields are the memory limit in bytes, the work limit and the lane limit. The lane limit
    // is above 16777215, so a lane error here comes from the range check and not from the policy.
    const KDFExecutionPolicy unlimited{~0ULL, ~0ULL, 1u << 30};
    for (const auto& c : cases) {
        const AnyError e = errorOf([&] { derive(argon2(c.id, c.extra), unlimited); });
        ASSERT_TRUE(std::holds_alternative<ParseError>(e)) << c.text;
        EXPECT_EQ(std::get<ParseError>(e), ParseError::kdfParameterOutOfRange(c.text));
    }
}

TEST(DeriveKey, AesKdfRounds) {
    const VariantMap base{{"$UUID", uuid(KDBXIdentifiers::aesKDF)}, {"S", Bytes(32, 1)}};
    struct Case {
        // Keeps an absent "R" apart from a stored 0. Both are reported as 0 rounds, and so is a
        // signed 5, because only an unsigned 64-bit value is read.
        std::optional<VariantMap::mapped_type> rounds;
        const char* error;
    } cases[] = {
        {std::nullopt, "rounds 0 not in 1...100000000"},
        {std::uint64_t{0}, "rounds 0 not in 1...100000000"},
        {std::int64_t{5}, "rounds 0 not in 1...100000000"},
        {std::uint64_t{100000001}, "rounds 100000001 not in 1...100000000"},
    };
    for (const auto& c : cases) {
        VariantMap map = base;
        if (c.rounds) map["R"] = *c.rounds;
        EXPECT_EQ(std::get<ParseError>(errorOf([&] { derive(map); })), ParseError::kdfParameterOutOfRange(c.error));
    }
    VariantMap ok = base;
    ok["R"] = std::uint64_t{2};
    // Ties the map route to the direct function: the same seed and round count must give the same
    // key.
    EXPECT_EQ(derive(ok), KDBXCrypto::aesKDF(compositeKey, Bytes(32, 1), 2));
}

// Work is memory times iterations. In the last table row, (2^63 - 1) * 3 does not fit in 64 bits;
// the wrapped product would pass the policy's limit, so the overflow itself has to be refused. The
// expected error carries the requested figures in the order iterations, memory, lanes.
TEST(DeriveKey, PolicyRefusesBeforeRunning) {
    const auto app = KDFExecutionPolicy::application();
    const auto ext = KDFExecutionPolicy::autoFillExtension();
    const std::uint64_t GiB = 1073741824;
    struct Case {
        std::uint64_t memory;
        std::uint64_t iterations;
        std::uint32_t parallelism;
        KDFExecutionPolicy policy;
        bool refused;
    } cases[] = {
        {GiB, 1, 1, ext, true},
        {GiB, 65, 1, app, true},
        {GiB, 1, 257, app, true},
        {GiB, 1, 257, ext, true},
        {8 * GiB, 1, 257, app, true},
        {~0ULL / 2, 3, 1, {~0ULL, ~0ULL, 256}, true},  // work overflows 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        const AnyError e = errorOf([&] {
            derive(argon2(KDBXIdentifiers::argon2id,
                          {{"M", c.memory}, {"I", c.iterations}, {"P", c.parallelism}}),
                   c.policy);
        });
        ASSERT_TRUE(std::holds_alternative<ParseError>(e));
        EXPECT_EQ(std::get<ParseError>(e), ParseError::kdfResourceLimitExceeded(c.iterations, c.memory, c.parallelism));
    }
    // The work limit is inclusive: shown at a small scale so the allowed case runs quickly.
    const KDFExecutionPolicy smallWork{65536, 64 * 65536, 1};
    EXPECT_EQ(derive(argon2(KDBXIdentifiers::argon2id, {{"M", std::uint64_t{65536}}, {"I", std::uint64_t{64}}}),
                     smallWork)
                  .size(),
              32u);
    EXPECT_EQ(std::get<ParseError>(errorOf([&] {
                  derive(argon2(KDBXIdentifiers::argon2id, {{"M", std::uint64_t{65536}}, {"I", std::uint64_t{65}}}),
                         smallWork);
              })),
              ParseError::kdfResourceLimitExceeded(65, 65536, 1));
}

TEST(DeriveKey, Argon2RunsWithDefaultsAndVersions) {
    const VariantMap tiny{{"M", std::uint64_t{65536}}, {"I", std::uint64_t{2}}};
    const SecureBytes d = derive(argon2(KDBXIdentifiers::argon2d, tiny));
    const SecureBytes id = derive(argon2(KDBXIdentifiers::argon2id, tiny));
    VariantMap v10 = tiny;
    v10["V"] = std::uint32_t{0x10};
    const SecureBytes idOld = derive(argon2(KDBXIdentifiers::argon2id, v10));
    EXPECT_EQ(d.size(), 32u);
    // Equal results would mean that the variant, or the version in the next check, never reached
    // the hash.
    EXPECT_NE(d, id);
    EXPECT_NE(id, idOld);

    std::uint8_t direct[32] = {};
    // The library counts memory in KiB, so the map's 65536 bytes become 64 here. The salt must
    // stay the same as the one argon2() puts in the map, or the comparison below fails.
    ASSERT_EQ(Argon2::hash(compositeKey, Bytes(16, 0x5A), direct, 2, 64, 1, Argon2::typeArgon2id, true), 0);
    EXPECT_EQ(Bytes(id.begin(), id.end()), Bytes(direct, direct + 32));

    // An "I" stored as 32-bit is absent and takes the default of 3.
    VariantMap typed = tiny;
    typed["I"] = std::uint32_t{2};
    VariantMap three = tiny;
    three["I"] = std::uint64_t{3};
    EXPECT_EQ(derive(argon2(KDBXIdentifiers::argon2id, typed)), derive(argon2(KDBXIdentifiers::argon2id, three)));
}

TEST(DeriveKey, Argon2LibraryErrorsBecomeHashFailed) {
    VariantMap map = argon2(KDBXIdentifiers::argon2d, {{"M", std::uint64_t{65536}}});
    // Present and of the right type, so it passes the missing-salt check, but shorter than the 8
    // bytes Argon2 demands. The library's own code for a salt that is too short, -6, must come
    // through unchanged.
    map["S"] = Bytes(4, 1);
    EXPECT_EQ(std::get<Argon2::Argon2Error>(errorOf([&] { derive(map); })), Argon2::Argon2Error::hashFailed(-6));
}

}  // namespace
}  // namespace tessaly
