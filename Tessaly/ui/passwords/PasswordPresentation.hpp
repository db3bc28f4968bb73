#pragma once

// What the password widgets show, decided without Qt: the concealed run, the colour of each
// character of a revealed password, the strength meter and the eye button's label.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/PasswordStrengthEstimate.hpp"

namespace tessaly::PasswordPresentation {

// Twelve bullets, whatever the password's length: the length itself stays hidden.
inline constexpr std::string_view concealedText =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr std::string_view hiddenPasswordLabel = "Hidden password";

enum class CharacterKind { letter, number, other };

// One user-perceived character of the password: its UTF-8 byte range and its kind.
struct CharacterRun {
    std::size_t offset = 0;
    std::size_t length = 0;
    CharacterKind kind = CharacterKind::other;
    bool operator==(const CharacterRun&) const = default;
};

// Letters, then anything with a Unicode numeric value, then the rest (symbols, spaces).
std::vector<CharacterRun> characterRuns(std::string_view password);

enum class MeterColour { red, orange, green };

struct StrengthMeter {
    int filledBars = 0;  // of four
    MeterColour colour = MeterColour::red;
    std::string caption;         // "Good (~81 bits)"
    std::string accessibleText;  // "Password strength: Good (~81 bits)"
    bool operator==(const StrengthMeter&) const = default;
};

// None for a password without an estimate (the empty one): the meter shows nothing.
std::optional<StrengthMeter> strengthMeter(std::string_view password);

// The eye button's label and tooltip: "Show " or "Hide " followed by the field's title.
std::string visibilityLabel(std::string_view title, bool isVisible);

}  // namespace tessaly::PasswordPresentation
