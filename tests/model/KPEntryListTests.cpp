/*
 * Checks that KPEntryList behaves as a copy-on-write sequence: copies share entry objects, and
 * mutable access to a shared entry first gives that list its own copy. The tests compare entry
 * addresses to tell sharing from copying, and read through std::as_const because mutable access
 * alone may already separate an entry. The last test applies the same rule to a copied KPGroup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <stdexcept>

#include "Tessaly/model/KPGroup.hpp"

namespace tessaly {
namespace {

KPEntry entryNamed(const std::string& title) {
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = title;
    return entry;
}

std::vector<std::string> titles(const KPEntryList& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.title);
    return out;
}

TEST(KPEntryListTests, ACopySharesEveryEntryUntilOneIsWritten) {
    KPEntryList original{entryNamed("a"), entryNamed("b"), entryNamed("c")};
    KPEntryList copy = original;
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(&std::as_const(copy)[i], &std::as_const(original)[i]);

    copy[1].title = "B";
    // The first write separated entry 1 from the original. Its address is taken now to show that
    // the second write causes no further copy.
    const KPEntry* written = &std::as_const(copy)[1];
    copy[1].notes = "held by the copy alone now: written in place";

    EXPECT_EQ(titles(original), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(titles(copy), (std::vector<std::string>{"a", "B", "c"}));
    EXPECT_TRUE(std::as_const(original)[1].notes.empty());
    EXPECT_EQ(&std::as_const(copy)[1], written);
    EXPECT_NE(written, &std::as_const(original)[1]);
    EXPECT_EQ(&std::as_const(copy)[0], &std::as_const(original)[0]);
    EXPECT_EQ(&std::as_const(copy)[2], &std::as_const(original)[2]);
}

// Entries handed from one list to another stay one object, and a write through either list
// leaves the other's entry as it was.
TEST(KPEntryListTests, AnEntrySharedBetweenListsIsCopiedOnWrite) {
    KPEntryList first{entryNamed("kept")};
    KPEntryList second;
    // shared(0) passes on the owning pointer, so both lists hold the same object.
    second.push_back(first.shared(0));
    EXPECT_EQ(&std::as_const(second)[0], &std::as_const(first)[0]);
    second.front().title = "changed";
    EXPECT_EQ(std::as_const(first).front().title, "kept");
    EXPECT_EQ(std::as_const(second).back().title, "changed");
    // A null pointer is refused, so that a slot can be dereferenced without a check.
    EXPECT_THROW(second.push_back(KPEntryConstPtr()), std::invalid_argument);
}

TEST(KPEntryListTests, EditsKeepTheOrderOfTheOtherEntries) {
    KPEntryList list{entryNamed("a"), entryNamed("b"), entryNamed("c"), entryNamed("d")};
    const KPEntry* d = &std::as_const(list).back();

    auto b = std::ranges::find_if(list, [](const KPEntry& e) { return e.title == "b"; });
    ASSERT_NE(b, list.end());
    EXPECT_EQ(b - list.begin(), 1);
    // The list goes from a b c d to a B c d, then a a2 B c d, and after the erase to a2 B c d.
    list.replace(b, entryNamed("B"));
    list.insert(list.begin() + 1, entryNamed("a2"));
    list.erase(list.begin());
    EXPECT_EQ(titles(list), (std::vector<std::string>{"a2", "B", "c", "d"}));

    EXPECT_EQ(list.eraseIf([](const KPEntry& e) { return e.title == "c"; }), 1u);
    list.emplace_back(entryNamed("e"));
    EXPECT_EQ(titles(list), (std::vector<std::string>{"a2", "B", "d", "e"}));
    EXPECT_EQ(&std::as_const(list)[2], d);  // moved within the list, never copied
    // "B", "d" and "e" have one character; "a2" has two.
    EXPECT_EQ(std::ranges::count_if(list, [](const KPEntry& e) { return e.title.size() == 1; }), 3);
    EXPECT_EQ(list.values().size(), 4u);

    // The end of the range is exclusive, so everything after the first entry goes.
    list.erase(list.begin() + 1, list.end());
    EXPECT_EQ(titles(list), (std::vector<std::string>{"a2"}));
    // Here the position is an index; only one entry is left, so 5 is out of range.
    EXPECT_THROW(list.replace(5, entryNamed("x")), std::out_of_range);
}

// Readers walk one tree through pointers and keep what they found: a copy of the group
// (an edit's path copy) must leave those pointers on the same entries.
TEST(KPEntryListTests, AGroupCopyKeepsItsEntriesWhereTheyAre) {
    auto group = KPGroup::make(Uuid::random(), "group");
    for (int i = 0; i < 100; ++i) group->entries.push_back(entryNamed("entry " + std::to_string(i)));
    std::vector<KPEntryConstPtr> seen;
    group->forEachSharedEntry([&](const KPEntryConstPtr& entry) { seen.push_back(entry); });

    auto copy = std::make_shared<KPGroup>(*group);
    // Appending may reallocate the copy's storage, but that moves only the pointers and not the
    // entries they own.
    copy->entries.push_back(entryNamed("added"));
    ASSERT_EQ(copy->entries.size(), 101u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(copy->entries.shared(i), seen[i]);
    EXPECT_EQ(group->entries.size(), 100u);
}

}  // namespace
}  // namespace tessaly
