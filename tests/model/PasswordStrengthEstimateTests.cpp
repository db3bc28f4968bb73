/*
 * Pins the entropy arithmetic, the level limits and the label wording of the password strength
 * estimate. The table rows spell out the expected sum: characters times log2 of a pool size, less
 * 1.5 bits for a character that has already occurred. The pool is the sum of the classes present,
 * so a row can be recomputed by hand when the formula changes. One test uses awkward text with a
 * small tolerance, the next uses values that are exact in binary to hit the limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Tessaly/model/PasswordStrengthEstimate.hpp"

namespace tessaly {
namespace {

using Level = PasswordStrengthEstimate::Level;

// Pool sizes add up by class: 26 lower case, 26 upper case, 10 digits, 1 for the space, 33 for
// other ASCII and 128 for non-ASCII. A lone space thus gives log2(1) = 0 bits, and "a-" has a pool
// of 26 + 33 = 59. The long phrase has 31 characters, 17 of them distinct, hence 14 repeats.
TEST(PasswordStrengthEstimateTests, BitsAndLevels) {
    struct Case {
        const char* password;
        double bits;
        Level level;
    } cases[] = {
        {"aaaa", 4 * std::log2(26.0) - 4.5, Level::veryWeak},
        {"abcDEF123xyZ", 12 * std::log2(62.0), Level::weak},
        {" ", 0, Level::veryWeak},
        {"    ", 0, Level::veryWeak},  // the penalty exceeds the bits
        {"a-", 2 * std::log2(59.0), Level::veryWeak},
        {"\x01", std::log2(33.0), Level::veryWeak},
        // Arabic-Indic digit is a number and non-ASCII.
        {"\xD9\xA3", std::log2(138.0), Level::veryWeak},
        // e + combining acute: one lower-case, non-ASCII character.
        {"e\xCC\x81x", 2 * std::log2(154.0), Level::veryWeak},
        // Precomposed and decomposed e-acute are the same character: one repeat.
        {"\xC3\xA9" "e\xCC\x81", 2 * std::log2(154.0) - 1.5, Level::veryWeak},
        // A flag is one character of two scalars.
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", std::log2(128.0), Level::veryWeak},
        // Broken UTF-8 reads as replacement characters, never a crash.
        {"\xFF\xFE", 2 * std::log2(128.0) - 1.5, Level::veryWeak},
        {"Correct Horse Battery Staple 9!", 31 * std::log2(96.0) - 1.5 * 14, Level::veryGood},
    };
    for (const auto& c : cases) {
        auto estimate = PasswordStrengthEstimate::estimate(c.password);
        ASSERT_TRUE(estimate) << c.password;
        EXPECT_NEAR(estimate->entropyBits, c.bits, 1e-9) << c.password;
        EXPECT_EQ(estimate->level, c.level) << c.password;
        // Four spaces come to 0 - 4.5 before the floor at zero.
        EXPECT_GE(estimate->entropyBits, 0);
    }
    // An empty password has no estimate at all, which differs from an estimate of 0 bits.
    EXPECT_FALSE(PasswordStrengthEstimate::estimate(""));
}

TEST(PasswordStrengthEstimateTests, ThresholdsAreExact) {
    // Uncased non-ASCII letters give a pool of 128, exactly 7 bits each.
    auto repeated = [](std::initializer_list<std::pair<const char*, int>> parts) {
        std::string out;
        // Appends the whole UTF-8 sequence each time, so n counts characters and not bytes.
        for (auto [c, n] : parts) for (int i = 0; i < n; ++i) out += c;
        return out;
    };
    const char* a = "\xE4\xB8\xAD";
    const char* b = "\xE6\x96\x87";
    const char* c = "\xE5\xAD\x97";
    const char* d = "\xE7\xAC\xA6";
    const char* e = "\xE5\x8F\xB7";
    const char* f = "\xE6\xB5\x8B";
    const char* g = "\xE8\xAF\x95";
    const char* h = "\xE7\x94\xA8";
    struct Case {
        std::string password;
        double bits;
        Level level;
    } cases[] = {
        {repeated({{a, 7}}), 40, Level::veryWeak},                                              // 49 - 9
        {repeated({{a, 7}, {b, 1}}), 56 - 9, Level::weak},                                      // 47
        {repeated({{a, 7}, {b, 1}, {c, 1}, {d, 1}, {e, 1}, {f, 1}}), 75, Level::good},          // 84 - 9
        {repeated({{a, 9}, {b, 1}, {c, 1}, {d, 1}, {e, 1}, {f, 1}, {g, 1}, {h, 1}}), 100, Level::veryGood},
    };
    for (const auto& [password, bits, level] : cases) {
        auto estimate = PasswordStrengthEstimate::estimate(password);
        ASSERT_TRUE(estimate);
        // Exact comparison works because 7 and 1.5 have no rounding error in a double. The last
        // row has 16 characters and 8 repeats: 112 - 12 = 100. Exactly 40 is still very weak,
        // while exactly 75 and 100 already belong to the higher level.
        EXPECT_EQ(estimate->entropyBits, bits) << password;
        EXPECT_EQ(estimate->level, level) << password;
    }
}

TEST(PasswordStrengthEstimateTests, LabelText) {
    EXPECT_EQ(PasswordStrengthEstimate::labelText(Level::veryWeak, 14.3), "Very weak (~14 bits)");
    // A half rounds up here; rounding to the even neighbour would give 80.
    EXPECT_EQ(PasswordStrengthEstimate::labelText(Level::good, 80.5), "Good (~81 bits)");
    EXPECT_EQ(PasswordStrengthEstimate::labelText(Level::weak, 40.49), "Weak (~40 bits)");
    EXPECT_EQ(PasswordStrengthEstimate::labelText(Level::veryGood, 100), "Very good (~100 bits)");
    EXPECT_EQ(PasswordStrengthEstimate::allCases.front(), Level::veryWeak);
}

}  // namespace
}  // namespace tessaly
