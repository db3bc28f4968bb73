/*
 * Checks a sorted set of names in which canonically equivalent Unicode spellings count as one name
 * and the spelling that came first is stored. The tests fill sets through insert, an initializer
 * list and fromNames, then compare them as plain vectors. The last test follows the form that sets
 * holding just "Password" share, and checks that changing one holder leaves the others as they
 * were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Tessaly/model/CanonicalKeySet.hpp"

namespace tessaly {
namespace {

// The two spellings differ in bytes, five against six, so a plain byte comparison would take them
// for two names.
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
    // "Cafe" is a byte prefix of the stored name, yet without the accent it is a different name.
    EXPECT_EQ(set.find("Cafe"), set.end());

    EXPECT_EQ(CanonicalKeySet::fromNames({decomposed, "Pin", precomposed, "Pin"}),
              (CanonicalKeySet{decomposed, "Pin"}));
    // Equality is of the stored bytes, as for the names of a std::set.
    EXPECT_NE(CanonicalKeySet{precomposed}, CanonicalKeySet{decomposed});
}

// The order is that of the bytes: "Z" (0x5A) comes before "o" (0x6F), and 0xC3 after both. The
// empty string is a name like the others and sorts first.
TEST(CanonicalKeySetTests, AnyInsertionOrderGivesOneSortedSet) {
    std::vector<std::string> names = {"Title", "Password", "otp", "Zeta", "\xC3\x89t\xC3\xA9", "A", "Password", ""};
    const std::vector<std::string> expected = {"", "A", "Password", "Title", "Zeta", "otp", "\xC3\x89t\xC3\xA9"};
    // next_permutation stops after the last arrangement in order, so starting from the sorted one
    // is what reaches them all: 8!/2 = 20160, as "Password" occurs twice.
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

TEST(CanonicalKeySetTests, TheCommonSetIsSharedUntilChanged) {
    const CanonicalKeySet read = CanonicalKeySet::fromNames({"Password"});
    EXPECT_TRUE(read.isShared());
    CanonicalKeySet inserted;
    inserted.insert("Password");
    EXPECT_TRUE(inserted.isShared());
    EXPECT_EQ(inserted, read);
    EXPECT_TRUE(CanonicalKeySet(read).isShared());
    // Case counts: "password" is another name and gets no shared form.
    EXPECT_FALSE((CanonicalKeySet{"password"}).isShared());
    EXPECT_FALSE(CanonicalKeySet::fromNames({"Password", "Pin"}).isShared());

    // A change gives the set names of its own and leaves every other holder as it was.
    CanonicalKeySet changed = read;
    const auto [at, added] = changed.insert("Pin");
    EXPECT_TRUE(added);
    EXPECT_EQ(*at, "Pin");
    EXPECT_FALSE(changed.isShared());
    EXPECT_EQ(listed(changed), (std::vector<std::string>{"Password", "Pin"}));
    EXPECT_EQ(listed(read), std::vector<std::string>{"Password"});
    changed.insert("Notes");
    EXPECT_EQ(listed(changed), (std::vector<std::string>{"Notes", "Password", "Pin"}));
    EXPECT_EQ(listed(read), std::vector<std::string>{"Password"});

    // Back to {"Password"}, by any road, it is the shared set again and equal to it.
    changed.erase("Notes");
    // "Pin" is the last name, so the position returned is the end. It is compared with an end()
    // taken after the erase, when the set is already back in its shared form.
    const auto afterPin = changed.erase(changed.find("Pin"));
    EXPECT_EQ(afterPin, changed.end());
    EXPECT_TRUE(changed.isShared());
    EXPECT_EQ(changed, read);
    EXPECT_FALSE(changed.insert("Password").second);

    // Erasing by name, erasing by position and clearing each start from a fresh copy of the shared
    // set, and read must still hold its name after all three.
    CanonicalKeySet erased = read;
    EXPECT_EQ(erased.erase("Password"), 1u);
    EXPECT_TRUE(erased.empty());
    EXPECT_NE(erased, read);
    CanonicalKeySet byPosition = read;
    const auto afterOnly = byPosition.erase(byPosition.begin());
    EXPECT_EQ(afterOnly, byPosition.end());
    EXPECT_EQ(byPosition, CanonicalKeySet());
    CanonicalKeySet cleared = read;
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(cleared.find("Password"), cleared.end());
    EXPECT_EQ(listed(read), std::vector<std::string>{"Password"});

    // Assignment in every direction between the forms.
    CanonicalKeySet target = {"A", "B"};
    target = read;
    EXPECT_TRUE(target.isShared());
    target = CanonicalKeySet{"C"};
    EXPECT_EQ(listed(target), std::vector<std::string>{"C"});
    target = CanonicalKeySet();
    EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace tessaly
