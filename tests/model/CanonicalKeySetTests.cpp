#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Tessaly/model/CanonicalKeySet.hpp"

namespace tessaly {
namespace {

const std::string precomposed = "Caf\xC3\xA9";  // é as one scalar
const std::string decomposed = "Cafe\xCC\x81";  // e + combining acute

std::vector<std::string> listed(const CanonicalKeySet& set) { return {set.begin(), set.end()}; }

TEST(CanonicalKeySetTests, EquivalentNamesAreOneAndTheFirstIsKept) {
    CanonicalKeySet set;
    EXPECT_TRUE(set.insert(decomposed).second);
    const auto [at, inserted] = set.insert(precomposed);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(*at, decomposed);
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains(precomposed));
    EXPECT_EQ(set.count(decomposed), 1u);
    EXPECT_EQ(set.find("Cafe"), set.end());

    EXPECT_EQ(CanonicalKeySet::fromNames({decomposed, "Pin", precomposed, "Pin"}),
              (CanonicalKeySet{decomposed, "Pin"}));
    // Equality is of the stored bytes, as for the names of a std::set.
    EXPECT_NE(CanonicalKeySet{precomposed}, CanonicalKeySet{decomposed});
}

TEST(CanonicalKeySetTests, AnyInsertionOrderGivesOneSortedSet) {
    std::vector<std::string> names = {"Title", "Password", "otp", "Zeta", "\xC3\x89t\xC3\xA9", "A", "Password", ""};
    const std::vector<std::string> expected = {"", "A", "Password", "Title", "Zeta", "otp", "\xC3\x89t\xC3\xA9"};
    std::sort(names.begin(), names.end());
    do {
        CanonicalKeySet inserted;
        for (const auto& name : names) inserted.insert(name);
        ASSERT_EQ(listed(inserted), expected);
        ASSERT_EQ(CanonicalKeySet::fromNames(names), inserted);
    } while (std::next_permutation(names.begin(), names.end()));
}

TEST(CanonicalKeySetTests, ErasesByEquivalentNameOrPosition) {
    CanonicalKeySet set = {"Pin", precomposed, "Title"};
    EXPECT_EQ(set.erase(decomposed), 1u);
    EXPECT_EQ(set.erase(decomposed), 0u);
    EXPECT_EQ(listed(set), (std::vector<std::string>{"Pin", "Title"}));
    set.erase(set.find("Pin"));
    EXPECT_EQ(listed(set), std::vector<std::string>{"Title"});
    set.clear();
    EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace tessaly
