#pragma once

// The HMAC hash of a one-time code, and the codes themselves.

#include <cstdint>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"

namespace tessaly {

enum class TOTPAlgorithm { sha1, sha256, sha512 };

// RFC 6238 codes over RFC 4226's HMAC and dynamic truncation: the code valid at the date.
// Digits are clamped to 1..9 and the period to at least 1.
std::string generateCode(ByteView key, TOTPAlgorithm algorithm, std::int64_t digits, std::int64_t period,
                         Date date);

// Whole seconds until the period holding the date ends: 1..period, never 0.
std::int64_t secondsRemaining(std::int64_t period, Date date);

}  // namespace tessaly
