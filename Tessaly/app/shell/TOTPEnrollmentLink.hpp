#pragma once

// Incoming one-time-code setup links: the link waiting to be enrolled and the alerts about it.

#include <optional>
#include <string_view>

#include "Tessaly/model/OTPAuthURI.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

enum class TOTPEnrollmentAlert { unsupportedLink, invalidLink, unlockNeeded, linkExpired };

// The case's name; building from a text takes only an exact name.
std::string_view rawValue(TOTPEnrollmentAlert alert);
std::optional<TOTPEnrollmentAlert> totpEnrollmentAlertFromRawValue(std::string_view text);
std::string_view title(TOTPEnrollmentAlert alert);
std::string_view message(TOTPEnrollmentAlert alert);

struct PendingTOTPEnrollment {
    Uuid id;
    OTPAuthURI uri;
    Date createdAt;
};

// A link expires when more than this has passed since it arrived.
inline constexpr double totpEnrollmentLifetimeSeconds = 300;
// Alerts and the delayed sheet wait this long, so they do not collide with a closing sheet.
inline constexpr double totpEnrollmentPresentationDelay = 0.45;

// Whether the text is an "otpauth" link (the scheme in any case), not a file.
bool isOTPAuthLink(std::string_view text);

}  // namespace tessaly
