#pragma once

// What a database file's unencrypted header says, read without a key.

#include <cstdint>
#include <optional>
#include <string>

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXHeader.hpp"

namespace tessaly {

struct KDBXFileSummary {
    struct KeyDerivation {
        enum class Kind { aesKDF, argon2d, argon2id, unknown };
        Kind kind = Kind::unknown;
        std::uint64_t rounds = 0;       // aesKDF
        std::uint64_t iterations = 0;   // argon2d, argon2id
        std::uint64_t memoryBytes = 0;  // argon2d, argon2id
        std::uint32_t parallelism = 0;  // argon2d, argon2id
        bool operator==(const KeyDerivation&) const = default;
    };

    KDBXParser::FileVersion formatVersion = KDBXParser::FileVersion::kdbx4(0);
    std::optional<KDBXOuterCipher> cipher;
    bool isCompressed = false;
    KeyDerivation keyDerivation;
    bool operator==(const KDBXFileSummary&) const = default;

    // Throws the header readers' ParseError.
    static KDBXFileSummary read(ByteView file);
    // "KDBX 4.1", "KDBX 3.1".
    std::string formatVersionText() const;
    // "6,000 rounds", "64 MB · 2 iterations · 2 threads"; empty for an unknown derivation.
    std::optional<std::string> keyDerivationText() const;
};

}  // namespace tessaly
