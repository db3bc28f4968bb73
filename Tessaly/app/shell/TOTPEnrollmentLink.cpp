/*
 * Holds the fixed texts of the setup-link alerts and recognises one-time-code links by their
 * scheme. One table serves both directions: the accessors index it by the enum value, and the
 * reverse lookup searches it by name.
 */
#include "Tessaly/app/shell/TOTPEnrollmentLink.hpp"

#include <array>
#include <cctype>

namespace tessaly {
namespace {

struct AlertText {
    TOTPEnrollmentAlert alert;
    std::string_view raw;
    std::string_view title;
    std::string_view message;
};

// The rows must stand in the order of the enum's cases, because textOf() uses the case's number as
// the index: linkExpired is 3 and so has to be the fourth row.
constexpr std::array<AlertText, 4> alertTexts{{
    {TOTPEnrollmentAlert::unsupportedLink, "unsupportedLink", "Couldn\u2019t Add Verification Code",
     "This setup link uses an unsupported code type. Only time-based (TOTP) codes are supported."},
    {TOTPEnrollmentAlert::invalidLink, "invalidLink", "Couldn\u2019t Add Verification Code",
     "The verification code setup link is invalid or incomplete."},
    {TOTPEnrollmentAlert::unlockNeeded, "unlockNeeded", "Unlock a Database",
     "Open and unlock a database, and Calvento will then add the verification code."},
    {TOTPEnrollmentAlert::linkExpired, "linkExpired", "Couldn\u2019t Add Verification Code",
     "This setup link expired. Open it again from the service to add the verification code."},
}};

const AlertText& textOf(TOTPEnrollmentAlert alert) { return alertTexts[static_cast<std::size_t>(alert)]; }

}  // namespace

std::string_view rawValue(TOTPEnrollmentAlert alert) { return textOf(alert).raw; }
std::string_view title(TOTPEnrollmentAlert alert) { return textOf(alert).title; }
std::string_view message(TOTPEnrollmentAlert alert) { return textOf(alert).message; }

std::optional<TOTPEnrollmentAlert> totpEnrollmentAlertFromRawValue(std::string_view text) {
    for (const auto& entry : alertTexts) {
        if (entry.raw == text) return entry.alert;
    }
    return std::nullopt;
}

bool isOTPAuthLink(std::string_view text) {
    constexpr std::string_view scheme = "otpauth:";
    // Keeps text[i] in range below; "otpauth" without its colon is already too short.
    if (text.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // The cast is needed because tolower is undefined for negative char values. Only the text
        // is lowered, so the scheme constant must stay in lower case.
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    }
    return true;
}

}  // namespace tessaly
