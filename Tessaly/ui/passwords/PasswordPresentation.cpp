/*
 * Works out what the password widgets show as plain functions without state: the runs follow the
 * user-perceived characters, and the meter translates a strength estimate into bars, a colour and
 * texts.
 */
#include "Tessaly/ui/passwords/PasswordPresentation.hpp"

#include <limits>

#include <unicode/uchar.h>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly::PasswordPresentation {

namespace {
CharacterKind kindOf(char32_t c) {
    auto scalar = static_cast<UChar32>(c);
    // Letters are tested first, so a character that is both, such as the ideograph "五", counts as
    // a letter, while "½" is a number.
    if (u_isalpha(scalar)) return CharacterKind::letter;
    if (u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return CharacterKind::number;
    return CharacterKind::other;
}
}  // namespace

std::vector<CharacterRun> characterRuns(std::string_view password) {
    std::vector<CharacterRun> runs;
    if (password.empty()) return runs;
    auto ends = unicode::graphemeEnds(password, std::numeric_limits<std::size_t>::max());
    std::size_t start = 0;
    for (auto end : ends) {
        // Skips an end that doesn't advance, so no run is empty and the unsigned subtraction can't
        // wrap. "a1" gives the runs (0, 1, letter) and (1, 1, number).
        if (end <= start) continue;
        // A cluster is judged by its first scalar: "é" written with a combining accent is a letter.
        runs.push_back({start, end - start, kindOf(unicode::scalarAt(password, start).first)});
        start = end;
    }
    return runs;
}

std::optional<StrengthMeter> strengthMeter(std::string_view password) {
    auto estimate = PasswordStrengthEstimate::estimate(password);
    if (!estimate) return std::nullopt;
    StrengthMeter meter;
    using Level = PasswordStrengthEstimate::Level;
    // The two upper levels share green; only the number of bars tells them apart.
    switch (estimate->level) {
        case Level::veryWeak: meter.filledBars = 1; meter.colour = MeterColour::red; break;
        case Level::weak: meter.filledBars = 2; meter.colour = MeterColour::orange; break;
        case Level::good: meter.filledBars = 3; meter.colour = MeterColour::green; break;
        case Level::veryGood: meter.filledBars = 4; meter.colour = MeterColour::green; break;
    }
    meter.caption = PasswordStrengthEstimate::labelText(estimate->level, estimate->entropyBits);
    meter.accessibleText = "Password strength: " + meter.caption;
    return meter;
}

std::string visibilityLabel(std::string_view title, bool isVisible) {
    return std::string(isVisible ? "Hide " : "Show ") + std::string(title);
}

}  // namespace tessaly::PasswordPresentation
