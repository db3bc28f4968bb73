#pragma once

// A parsed "otpauth://totp/" link. Counter-based and Steam links are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/model/TOTPAlgorithm.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class OTPAuthURIErrorCode {
    notAnOTPAuthURI,
    unsupportedType,
    missingOrInvalidSecret,
    invalidParameter,
};

// Carries no user text of its own: callers word each case. what() names the case.
class OTPAuthURIError : public TypedError<OTPAuthURIErrorCode> {
public:
    using Code = OTPAuthURIErrorCode;
    explicit OTPAuthURIError(Code code);
};

struct OTPAuthURI {
    // The trimmed link with its scheme and code type lowercased; it holds the secret.
    SecureString rawURI;
    // Canonical Base32: upper case, no padding, no white space.
    SecureString secret;
    std::optional<std::string> issuer;
    std::optional<std::string> accountName;
    std::int64_t period = 30;
    std::int64_t digits = 6;
    TOTPAlgorithm algorithm = TOTPAlgorithm::sha1;

    // Throws OTPAuthURIError. Pure; safe on any thread.
    static OTPAuthURI parse(std::string_view text);

    bool operator==(const OTPAuthURI&) const = default;
};

}  // namespace tessaly
