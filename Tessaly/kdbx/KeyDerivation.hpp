#pragma once

// The key derivations of a database: AES-KDF and Argon2, chosen from the header's
// parameter map and held within the caller's limits.

#include <cstdint>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// The limits under which an Argon2 derivation may start.
struct KDFExecutionPolicy {
    std::uint64_t maxPeakMemoryBytes = 0;
    std::uint64_t maxTotalWorkBytes = 0;
    std::uint32_t maxParallelism = 0;
    bool operator==(const KDFExecutionPolicy&) const = default;

    // The database session's reads and writes, and database creation's writes.
    static constexpr KDFExecutionPolicy application() noexcept {
        return {4294967296ULL, 68719476736ULL, 256};
    }
    // The AutoFill extension, and database creation reading back its new file.
    static constexpr KDFExecutionPolicy autoFillExtension() noexcept {
        return {536870912ULL, 68719476736ULL, 256};
    }
};

namespace KDBXCrypto {
// 32 bytes: SHA-256 of the composite key after `rounds` AES-256-ECB passes under the seed.
SecureBytes aesKDF(ByteView compositeKey, ByteView seed, std::uint64_t rounds);
// The transformed key of a KDBX 4 header's parameters. Every range and policy test runs
// before any memory is taken.
SecureBytes deriveKey(ByteView compositeKey, const KDBXParser::VariantMap& kdfParameters,
                      const KDFExecutionPolicy& policy);
}  // namespace KDBXCrypto

namespace Argon2 {
inline constexpr std::uint32_t typeArgon2d = 0;
inline constexpr std::uint32_t typeArgon2id = 2;
// libargon2's raw hash into `output`; returns its result code, 0 on success.
std::int32_t hash(ByteView password, ByteView salt, std::span<std::uint8_t> output, std::uint32_t iterations,
                  std::uint32_t memoryKiB, std::uint32_t parallelism, std::uint32_t type, bool version13) noexcept;
}  // namespace Argon2

}  // namespace tessaly
