#pragma once

// Random passwords from chosen character classes, and the options that the
// generator sheet, the AutoFill save road and the settings store share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::PasswordGenerator {

struct Options {
    std::int64_t length = 20;
    bool includeUppercase = true;
    bool includeLowercase = true;
    bool includeDigits = true;
    bool includeSymbols = true;
    bool excludeAmbiguous = true;

    bool operator==(const Options&) const = default;

    // A JSON object with all six keys.
    std::string toJson() const;
    // Missing (or null) keys take the defaults above; malformed JSON, a value of
    // the wrong type or a length beyond 64 bits gives none.
    static std::optional<Options> fromJson(std::string_view json);
};

// Longer requests are cut to this: a password beyond it serves nobody, and an unbounded
// length would stall or exhaust memory.
inline constexpr std::int64_t maximumLength = 4096;

inline constexpr std::string_view uppercaseLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view lowercaseLetters = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view digits = "0123456789";
inline constexpr std::string_view symbols = "!@#$%^&*()-_=+[]{};:,.<>?/\\~|`'\"";
inline constexpr std::string_view ambiguousCharacters = "Il1O0|`'\"";

// The non-empty pools in order upper, lower, digits, symbols; lower case alone
// when no class is chosen.
std::vector<std::string> characterPools(const Options& options);

// Exactly clamp(length, 1, maximumLength) characters, one from each pool first when
// the length allows, shuffled. Throws crypto::PrimitiveError when the system generator fails.
SecureString generate(const Options& options);

}  // namespace tessaly::PasswordGenerator
