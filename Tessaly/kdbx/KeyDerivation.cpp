/*
 * Turns a composite key into the transformed key by the derivation that the parameter map's
 * "$UUID" selects. deriveKey reads the map through typed lookups, checks the values, and hands
 * them to aesKDF or, through runArgon2, to libargon2. The Argon2 path tests ranges first, then the
 * caller's policy, then the 32-bit limits, and only then starts the costly hash. No state is kept
 * between calls, and intermediate key bytes on the stack are zeroed before they go out of scope.
 */
#include "Tessaly/kdbx/KeyDerivation.hpp"

#include <argon2.h>

#include <cstdio>
#include <cstring>

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/platform/crypto/Cipher.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

namespace tessaly {

namespace {

using KDBXParser::ParseError;
using KDBXParser::VariantMap;

// Null when the key is absent or its value has another type than T, so callers treat both cases as
// missing. The pointer refers into the map and lives no longer than it.
template <class T>
const T* entry(const VariantMap& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : std::get_if<T>(&it->second);
}

template <class T>
T entryOr(const VariantMap& map, const char* key, T fallback) {
    const T* value = entry<T>(map, key);
    return value ? *value : fallback;
}

[[noreturn]] void outOfRange(const std::string& text) { throw ParseError::kdfParameterOutOfRange(text); }

// The casts to 32 bits lose nothing only because deriveKey has bounded both values. Memory arrives
// in bytes and libargon2 counts KiB: 67108864 becomes 65536.
SecureBytes runArgon2(ByteView compositeKey, const Bytes& salt, std::uint64_t iterations, std::uint64_t memory,
                      std::uint32_t parallelism, std::uint32_t type, bool version13) {
    std::uint8_t output[32] = {};
    const std::int32_t code =
        Argon2::hash(compositeKey, salt, output, static_cast<std::uint32_t>(iterations),
                     static_cast<std::uint32_t>(memory / 1024), parallelism, type, version13);
    if (code != 0) {
        // A failed run may have left partial output, so it is zeroed on this path too.
        secureZero(output, sizeof output);
        throw Argon2::Argon2Error::hashFailed(code);
    }
    SecureBytes key(output, output + 32);
    secureZero(output, sizeof output);
    return key;
}

}  // namespace

SecureBytes KDBXCrypto::aesKDF(ByteView compositeKey, ByteView seed, std::uint64_t rounds) {
    if (compositeKey.size() != 32 || seed.size() != 32) throw CryptoError(CryptoErrorCode::invalidKey);
    std::uint8_t buffer[32];
    std::memcpy(buffer, compositeKey.data(), 32);
    // Zeroes the working copy of the key on every exit, including the throws below; on success the
    // digest is computed before the destructor runs.
    struct Wipe {
        std::uint8_t* p;
        ~Wipe() { secureZero(p, 32); }
    } wipeBuffer{buffer};
    auto cipher = crypto::Aes256EcbRounds::make(seed);
    // The seed is the AES key and the buffer is transformed in place.
    if (!cipher || !cipher->run(buffer, rounds)) throw CryptoError(CryptoErrorCode::encryptionFailed);
    return crypto::sha256<SecureBytes>(ByteView(buffer, 32));
}

SecureBytes KDBXCrypto::deriveKey(ByteView compositeKey, const VariantMap& params, const KDFExecutionPolicy& policy) {
    const Bytes* uuid = entry<Bytes>(params, "$UUID");
    if (!uuid) throw CryptoError::unsupportedKDF({"missing UUID", "Unknown KDF"});

    if (KDBXIdentifiers::matches(*uuid, KDBXIdentifiers::aesKDF)) {
        const Bytes* seed = entry<Bytes>(params, "S");
        if (!seed) throw CryptoError::unsupportedKDF({"missing salt", "AES-KDF"});
        // The fallback of 0 lies outside the range, so a map without "R" is refused rather than
        // given a default.
        const std::uint64_t rounds = entryOr<std::uint64_t>(params, "R", 0);
        if (rounds < 1 || rounds > 100000000) outOfRange("rounds " + std::to_string(rounds) + " not in 1...100000000");
        // Returns before the policy is consulted: AES-KDF is bounded by its round range alone.
        return aesKDF(compositeKey, *seed, rounds);
    }

    std::uint32_t type;
    const char* name;
    if (KDBXIdentifiers::matches(*uuid, KDBXIdentifiers::argon2d)) {
        type = Argon2::typeArgon2d;
        name = "Argon2d";
    } else if (KDBXIdentifiers::matches(*uuid, KDBXIdentifiers::argon2id)) {
        type = Argon2::typeArgon2id;
        name = "Argon2id";
    } else {
        const std::string hex = lowercaseHex(uuid->data(), uuid->size());
        throw CryptoError::unsupportedKDF({hex, "Unknown KDF (" + hex + ")"});
    }
    const Bytes* salt = entry<Bytes>(params, "S");
    if (!salt) throw CryptoError::unsupportedKDF({"missing salt", name});

    const std::uint64_t I = entryOr<std::uint64_t>(params, "I", 3);
    const std::uint64_t M = entryOr<std::uint64_t>(params, "M", 67108864);
    const std::uint32_t P = entryOr<std::uint32_t>(params, "P", 1);
    const std::uint32_t V = entryOr<std::uint32_t>(params, "V", 0x13);

    if (I == 0) outOfRange("iterations 0 must be >= 1");
    if (P == 0 || P > 16777215) outOfRange("parallelism " + std::to_string(P) + " not in 1...16777215");
    // Argon2 needs at least 8 KiB per lane: with P = 2, 16384 bytes pass, while 16383 divides down
    // to 15 KiB and is refused.
    if (M < 8192 || M / 1024 < 8ULL * P) {
        outOfRange("memory " + std::to_string(M) + " bytes below Argon2 minimum for " + std::to_string(P) + " lanes");
    }
    if (V != 0x10 && V != 0x13) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", V);
        outOfRange(std::string("unsupported Argon2 version 0x") + hex);
    }

    const bool workOverflows = M != 0 && I > UINT64_MAX / M;
    if (M > policy.maxPeakMemoryBytes || workOverflows || M * I > policy.maxTotalWorkBytes ||
        P > policy.maxParallelism) {
        throw ParseError::kdfResourceLimitExceeded(I, M, P);
    }

    // A policy may allow more than libargon2's 32-bit arguments hold. The memory bound is 2^42
    // bytes, which is 2^32 KiB, the first value that no longer fits.
    if (I > 4294967295ULL) outOfRange("iterations " + std::to_string(I) + " overflows UInt32");
    if (M >= 4398046511104ULL) outOfRange("memory " + std::to_string(M) + " bytes overflows UInt32 KiB");

    return runArgon2(compositeKey, *salt, I, M, P, type, V == 0x13);
}

// Empty inputs go in as null with length 0. The null encoded buffer asks for the raw hash alone,
// whose length is the size of `output`.
std::int32_t Argon2::hash(ByteView password, ByteView salt, std::span<std::uint8_t> output, std::uint32_t iterations,
                          std::uint32_t memoryKiB, std::uint32_t parallelism, std::uint32_t type,
                          bool version13) noexcept {
    return argon2_hash(iterations, memoryKiB, parallelism, password.empty() ? nullptr : password.data(),
                       password.size(), salt.empty() ? nullptr : salt.data(), salt.size(), output.data(),
                       output.size(), nullptr, 0, static_cast<argon2_type>(type),
                       version13 ? ARGON2_VERSION_13 : ARGON2_VERSION_10);
}

}  // namespace tessaly
