#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ScriptedRandom.hpp"
#include "Tessaly/model/PasswordGenerator.hpp"

namespace tessaly {
namespace {

using PasswordGenerator::Options;
using testing::ScopedRandomSource;

Options onlyClasses(bool upper, bool lower, bool digits, bool symbols, bool excludeAmbiguous, std::int64_t length) {
    return Options{length, upper, lower, digits, symbols, excludeAmbiguous};
}

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

TEST(PasswordGeneratorTests, PoolsFollowTheChosenClasses) {
    EXPECT_EQ(PasswordGenerator::symbols.size(), 32u);
    EXPECT_EQ(PasswordGenerator::ambiguousCharacters.size(), 9u);

    auto sizes = [](const Options& options) {
        std::vector<std::size_t> out;
        for (const auto& pool : PasswordGenerator::characterPools(options)) out.push_back(pool.size());
        return out;
    };
    EXPECT_EQ(sizes(onlyClasses(true, true, true, true, true, 20)), (std::vector<std::size_t>{24, 25, 8, 28}));
    EXPECT_EQ(sizes(onlyClasses(true, true, true, true, false, 20)), (std::vector<std::size_t>{26, 26, 10, 32}));
    EXPECT_EQ(sizes(onlyClasses(false, false, false, false, true, 20)), (std::vector<std::size_t>{25}));
    EXPECT_EQ(sizes(onlyClasses(false, false, true, true, false, 20)), (std::vector<std::size_t>{10, 32}));
    auto pools = PasswordGenerator::characterPools(onlyClasses(true, true, true, true, true, 20));
    for (const auto& pool : pools) {
        for (char c : pool) EXPECT_FALSE(contains(PasswordGenerator::ambiguousCharacters, c)) << c;
    }
}

TEST(PasswordGeneratorTests, LengthAndClassGuarantees) {
    ScopedRandomSource random(testing::seededSource(7));
    struct Case {
        std::int64_t length;
        std::size_t expected;
    } cases[] = {{0, 1},       {-5, 1},        {1, 1}, {4, 4}, {20, 20}, {4096, 4096},
                 // Larger requests are cut, not honoured: 10^7 took 49 s and 2^62 ran out of memory.
                 {4097, 4096}, {10'000'000, 4096}, {std::int64_t{1} << 62, 4096}, {INT64_MAX, 4096}};
    for (auto [length, expected] : cases) {
        EXPECT_EQ(PasswordGenerator::generate(onlyClasses(true, true, true, true, true, length)).size(), expected)
            << length;
    }

    // With four pools, length 4 always carries one character of each class.
    for (int run = 0; run < 300; ++run) {
        auto password = PasswordGenerator::generate(onlyClasses(true, true, true, true, false, 4));
        auto has = [&](std::string_view set) {
            return std::any_of(password.begin(), password.end(), [&](char c) { return contains(set, c); });
        };
        ASSERT_TRUE(has(PasswordGenerator::uppercaseLetters) && has(PasswordGenerator::lowercaseLetters) &&
                    has(PasswordGenerator::digits) && has(PasswordGenerator::symbols))
            << password;
    }

    // Length 3 below four pools: no per-class draw, so some passwords miss a class.
    int missingDigit = 0;
    for (int run = 0; run < 300; ++run) {
        auto password = PasswordGenerator::generate(onlyClasses(true, true, true, true, false, 3));
        missingDigit += std::none_of(password.begin(), password.end(),
                                     [](char c) { return contains(PasswordGenerator::digits, c); });
    }
    EXPECT_GT(missingDigit, 150);

    for (int run = 0; run < 200; ++run) {
        auto password = PasswordGenerator::generate(onlyClasses(false, false, false, false, true, 30));
        for (char c : password) ASSERT_TRUE(contains(PasswordGenerator::lowercaseLetters, c) && c != 'l') << password;
        auto ambiguousFree = PasswordGenerator::generate(onlyClasses(true, true, true, true, true, 64));
        for (char c : ambiguousFree) ASSERT_FALSE(contains(PasswordGenerator::ambiguousCharacters, c)) << ambiguousFree;
    }
}

TEST(PasswordGeneratorTests, DrawsAreUniformAndShuffled) {
    ScopedRandomSource random(testing::seededSource(42));
    // 8 digits without the ambiguous ones; 2^64 mod 8 == 0, so use 10 as well.
    for (bool exclude : {true, false}) {
        auto options = onlyClasses(false, false, true, false, exclude, 1);
        std::map<char, int> counts;
        const int draws = 40000;
        for (int i = 0; i < draws; ++i) ++counts[PasswordGenerator::generate(options)[0]];
        const double expected = double(draws) / double(counts.size());
        EXPECT_EQ(counts.size(), exclude ? 8u : 10u);
        double chiSquare = 0;
        for (auto [c, n] : counts) chiSquare += (n - expected) * (n - expected) / expected;
        EXPECT_LT(chiSquare, 30.0);  // far above the 99.9% point for 9 degrees of freedom
    }

    // One upper-case and one digit are drawn first; the shuffle must move the
    // letter to the second place about half the time.
    int letterFirst = 0;
    const int runs = 4000;
    for (int i = 0; i < runs; ++i) {
        auto password = PasswordGenerator::generate(onlyClasses(true, false, true, false, false, 2));
        letterFirst += contains(PasswordGenerator::uppercaseLetters, password[0]);
        ASSERT_TRUE(contains(PasswordGenerator::uppercaseLetters, password[0]) !=
                    contains(PasswordGenerator::uppercaseLetters, password[1]))
            << password;
    }
    EXPECT_NEAR(letterFirst, runs / 2, runs / 20);
}

TEST(PasswordGeneratorTests, BiasedSamplesAreDrawnAgain) {
    // 2^64 mod 10 == 6: the six highest words would favour 0..5 and are refused.
    const std::uint64_t top = ~std::uint64_t{0};
    ScopedRandomSource random(testing::scriptedWords({top, top - 5, 17}));
    EXPECT_EQ(std::string(PasswordGenerator::generate(onlyClasses(false, false, true, false, false, 1)).c_str()), "7");

    // The highest accepted word is taken as it stands.
    crypto::setRandomSourceForTesting(testing::scriptedWords({top - 6}));
    EXPECT_EQ(std::string(PasswordGenerator::generate(onlyClasses(false, false, true, false, false, 1)).c_str()),
              std::to_string((top - 6) % 10));
}

TEST(PasswordGeneratorTests, FailingGeneratorIsAnErrorNotAWeakPassword) {
    ScopedRandomSource random([](std::span<std::uint8_t>) { return -1; });
    EXPECT_THROW(PasswordGenerator::generate(Options{}), crypto::PrimitiveError);
}

TEST(PasswordGeneratorTests, OptionsJson) {
    Options custom{33, false, true, false, true, false};
    EXPECT_EQ(Options::fromJson(custom.toJson()), custom);
    auto encoded = nlohmann::json::parse(Options{}.toJson());
    EXPECT_EQ(encoded.size(), 6u);
    EXPECT_EQ(encoded["length"], 20);

    Options twelve;
    twelve.length = 12;
    struct Case {
        const char* json;
        std::optional<Options> expected;
    } cases[] = {
        {R"({"length": 12})", twelve},
        {R"({"length": 12, "unknown": [1, 2]})", twelve},
        {R"({})", Options{}},
        {R"({"length": null})", Options{}},
        {R"({"length": "12"})", std::nullopt},
        {R"({"length": 12.5})", std::nullopt},
        {R"({"length": 18446744073709551615})", std::nullopt},
        {R"({"includeDigits": 1})", std::nullopt},
        {R"([20, true])", std::nullopt},
        {R"({"length": 12)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(Options::fromJson(json), expected) << json;
}

}  // namespace
}  // namespace tessaly
