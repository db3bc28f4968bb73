#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"

namespace tessaly {

// The HMAC hash of a one-time code.
enum class TOTPAlgorithm { sha1, sha256, sha512 };

// "SHA1", "SHA256", "SHA512": the coded form and the text that is hashed.
std::string_view rawValue(TOTPAlgorithm algorithm) noexcept;
// Exact, case-sensitive match of the three raw values.
std::optional<TOTPAlgorithm> totpAlgorithmFromRawValue(std::string_view raw) noexcept;

// RFC 6238 codes over RFC 4226's HMAC and dynamic truncation: the code valid at the date.
// Digits are clamped to 1..9 and the period to at least 1.
std::string generateCode(ByteView key, TOTPAlgorithm algorithm, std::int64_t digits, std::int64_t period,
                         Date date);

// Whole seconds until the period holding the date ends: 1..period, never 0.
std::int64_t secondsRemaining(std::int64_t period, Date date);

}  // namespace tessaly
