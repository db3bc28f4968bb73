#pragma once

// A rough entropy in bits and a level for any password, for the strength
// indicator beside password fields.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct PasswordStrengthEstimate {
    enum class Level { veryWeak, weak, good, veryGood };
    static constexpr std::array<Level, 4> allCases{Level::veryWeak, Level::weak, Level::good, Level::veryGood};

    double entropyBits = 0;
    Level level = Level::veryWeak;

    bool operator==(const PasswordStrengthEstimate&) const = default;

    // None for the empty password. The text is UTF-8; characters are grapheme clusters.
    static std::optional<PasswordStrengthEstimate> estimate(std::string_view password);

    static std::string displayText(Level level);
    // "Good (~81 bits)": the level's text and the bits rounded half away from zero.
    static std::string labelText(Level level, double entropyBits);
};

}  // namespace tessaly
