/*
 * Tests the tree operations of KPGroup: collecting entries, finding the path to an entry,
 * inheriting auto-type sequences, and copying. Groups hold their subgroups through shared
 * pointers, so copying a KPGroup yields a new group that still points to the same children;
 * deepCopy duplicates the whole tree, while replacingChild makes a new parent around one exchanged
 * child. Most of these tests start from the Tree fixture and compare pointers to see what is
 * shared. The list tests at the end check the copy-on-write entries on which cheap group copies
 * depend.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>
#include <stdexcept>
#include <utility>

#include "Tessaly/model/KPGroup.hpp"

namespace tessaly {
namespace {

KPEntry entryNamed(const std::string& title) {
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = title;
    return entry;
}

// Without a third argument the search setting stays unset, which is a different state from an
// explicit inherit.
KPGroupPtr groupWith(const std::string& name, std::vector<std::string> entryTitles,
                     std::optional<KPInheritableBool> searching = std::nullopt) {
    auto group = KPGroup::make(Uuid::random(), name);
    for (const auto& title : entryTitles) group->entries.push_back(entryNamed(title));
    group->searchingEnabled = searching;
    return group;
}

std::vector<std::string> titles(const std::vector<KPEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

// root(r1) ─ bin(b1) ─ binChild[enabled](b2)
//          ─ off[disabled](d1) ─ on[enabled](e1), inherits[inherit](i1)
//          ─ plain(p1)
struct Tree {
    KPGroupPtr root = groupWith("root", {"r1"});
    KPGroupPtr bin = groupWith("bin", {"b1"});
    KPGroupPtr binChild = groupWith("binChild", {"b2"}, KPInheritableBool::enabled);
    KPGroupPtr off = groupWith("off", {"d1"}, KPInheritableBool::disabled);
    KPGroupPtr on = groupWith("on", {"e1"}, KPInheritableBool::enabled);
    KPGroupPtr inherits = groupWith("inherits", {"i1"}, KPInheritableBool::inherit);
    KPGroupPtr plain = groupWith("plain", {"p1"});

    // The members are created unlinked and joined here. Child order matters, because the expected
    // entry lists and the groups[n] lookups in the tests follow it. The members stay reachable, so
    // tests can compare them with what a tree contains.
    Tree() {
        bin->groups = {binChild};
        off->groups = {on, inherits};
        root->groups = {bin, off, plain};
        // A history entry lets tests check that old versions are neither listed nor found, yet
        // survive a deep copy.
        root->entries[0].history.push_back(entryNamed("old r1"));
    }
};

TEST(KPGroupTests, SearchableEntriesSkipTheRecycleBinAndDisabledGroups) {
    Tree t;
    // The bin is skipped with its whole subtree, even though binChild is enabled. Under the
    // disabled group, "on" switches searching back on and gives e1, while "inherits" takes over
    // the disabled state and loses i1.
    EXPECT_EQ(titles(t.root->searchableEntries(t.bin->id, true)), (std::vector<std::string>{"r1", "e1", "p1"}));
    // With no recycle bin given, bin is an ordinary group that inherits true, so b1 and b2 appear.
    EXPECT_EQ(titles(t.root->searchableEntries(std::nullopt, true)),
              (std::vector<std::string>{"r1", "b1", "b2", "e1", "p1"}));
    // The second argument is the state that root inherits. With false, only groups that are
    // explicitly enabled contribute.
    EXPECT_EQ(titles(t.root->searchableEntries(std::nullopt, false)), (std::vector<std::string>{"b2", "e1"}));
    // allEntries ignores the search settings. A group's own entries come before those of its
    // subgroups, and history is not included.
    EXPECT_EQ(titles(t.root->allEntries()), (std::vector<std::string>{"r1", "b1", "b2", "d1", "e1", "i1", "p1"}));
}

TEST(KPGroupTests, GroupPathRunsFromTheStartDownToTheHolder) {
    Tree t;
    // The path is root, off, on: it includes both the starting group and the group that holds the
    // entry.
    auto path = KPGroup::groupPath(t.root, t.on->entries[0].id);
    ASSERT_TRUE(path);
    ASSERT_EQ(path->size(), 3u);
    EXPECT_EQ((*path)[0], t.root);
    EXPECT_EQ((*path)[2], t.on);
    EXPECT_EQ(KPGroup::groupPath(t.root, Uuid::random()), std::nullopt);
    // Only current entries are searched, so the identifier of an old version is not found.
    EXPECT_EQ(KPGroup::groupPath(t.root, t.root->entries[0].history[0].id), std::nullopt);
}

TEST(KPGroupTests, InheritedAutoTypeSequencePrefersTheEntryThenTheInnermostGroup) {
    Tree t;
    t.root->defaultAutoTypeSequence = "{ROOT}";
    t.off->defaultAutoTypeSequence = "{OFF}";
    t.on->defaultAutoTypeSequence = "";
    // The chain runs from the outermost group to the innermost, and the search goes through it
    // from the end.
    std::vector<KPGroupPtr> chain{t.root, t.off, t.on};

    KPEntry entry = t.on->entries[0];
    // The entry has no auto-type settings and the sequence of "on" is empty, which counts as
    // unset, so "{OFF}" wins over "{ROOT}" as the nearer one.
    EXPECT_EQ(KPGroup::inheritedAutoTypeSequence(entry, chain), "{OFF}");
    entry.autoType = KPAutoType{};
    // An empty sequence on the entry also counts as unset and falls through to the groups.
    entry.autoType->defaultSequence = "";
    EXPECT_EQ(KPGroup::inheritedAutoTypeSequence(entry, chain), "{OFF}");
    entry.autoType->defaultSequence = "{OWN}";
    EXPECT_EQ(KPGroup::inheritedAutoTypeSequence(entry, chain), "{OWN}");
    entry.autoType->defaultSequence.reset();
    // The only group in this chain has an empty sequence, so nothing is found.
    EXPECT_EQ(KPGroup::inheritedAutoTypeSequence(entry, {t.on}), std::nullopt);
}

TEST(KPGroupTests, DeepCopySharesNoGroupObject) {
    Tree t;
    auto copy = t.root->deepCopy();
    ASSERT_EQ(copy->groups.size(), 3u);
    EXPECT_NE(copy->groups[1], t.off);
    EXPECT_NE(copy->groups[1]->groups[0], t.on);
    copy->groups[1]->groups[0]->name = "renamed";
    // groups[1]->groups[0] is the copy's counterpart of "on". Mutable access gives the copy its
    // own entry before the title is written, so the original keeps "e1".
    copy->groups[1]->groups[0]->entries[0].title = "changed";
    EXPECT_EQ(t.on->name, "on");
    EXPECT_EQ(t.on->entries[0].title, "e1");
    EXPECT_EQ(titles(copy->allEntries()).size(), 7u);
    EXPECT_EQ(copy->entries[0].history.size(), 1u);
}

TEST(KPGroupTests, ReplacingChildCopiesOnlyThePath) {
    Tree t;
    // The copy keeps the identifier of off, which ties it to the child it replaces although its
    // name and address differ.
    auto newOff = std::make_shared<KPGroup>(*t.off);
    newOff->name = "off2";
    auto newRoot = t.root->replacingChild(newOff);
    ASSERT_TRUE(newRoot);
    EXPECT_NE(newRoot, t.root);
    EXPECT_EQ(newRoot->groups[1], newOff);
    // Untouched siblings are the same objects in both trees, and the old root still points to the
    // old child, so whoever holds the old tree sees no change.
    EXPECT_EQ(newRoot->groups[0], t.bin);
    EXPECT_EQ(newRoot->groups[2], t.plain);
    EXPECT_EQ(t.root->groups[1], t.off);

    // Only direct children are looked at.
    EXPECT_EQ(t.root->replacingChild(std::make_shared<KPGroup>(*t.on)), nullptr);
}

TEST(KPGroupTests, InheritableBoolParsing) {
    // Surrounding whitespace and letter case are ignored, but the whole word must match: " TRUE\n"
    // is enabled, while "truee" and "1" give no value. "Null" is a valid value meaning inherit,
    // not a failed parse.
    const std::pair<const char*, std::optional<KPInheritableBool>> cases[] = {
        {" TRUE\n", KPInheritableBool::enabled}, {"Null", KPInheritableBool::inherit},
        {"false", KPInheritableBool::disabled},  {"1", std::nullopt},
        {"", std::nullopt},                      {"truee", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseInheritableBool(text), expected) << text;
}

TEST(KPGroupTests, EqualityIsByIdentifier) {
    KPGroup a(Uuid::random(), "a");
    // Copying keeps the identifier, so the two stay equal after the rename until b gets a new one.
    KPGroup b = a;
    b.name = "b";
    EXPECT_EQ(a, b);
    b.id = Uuid::random();
    EXPECT_NE(a, b);
}

// Does for KPEntryList what titles does for a vector. The const reference keeps the reading from
// separating shared entries.
std::vector<std::string> listTitles(const KPEntryList& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.title);
    return out;
}

TEST(KPEntryListTests, ACopySharesEveryEntryUntilOneIsWritten) {
    KPEntryList original{entryNamed("a"), entryNamed("b"), entryNamed("c")};
    KPEntryList copy = original;
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(&std::as_const(copy)[i], &std::as_const(original)[i]);

    copy[1].title = "B";
    // By now the copy alone owns entry 1, so the next write must leave this address unchanged.
    const KPEntry* written = &std::as_const(copy)[1];
    copy[1].notes = "held by the copy alone now: written in place";

    EXPECT_EQ(listTitles(original), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(listTitles(copy), (std::vector<std::string>{"a", "B", "c"}));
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
    second.push_back(first.shared(0));
    EXPECT_EQ(&std::as_const(second)[0], &std::as_const(first)[0]);
    // front() on a mutable list separates the shared entry before the title is assigned, which
    // leaves "kept" in the first list.
    second.front().title = "changed";
    EXPECT_EQ(std::as_const(first).front().title, "kept");
    EXPECT_EQ(std::as_const(second).back().title, "changed");
    EXPECT_THROW(second.push_back(KPEntryConstPtr()), std::invalid_argument);
}

TEST(KPEntryListTests, EditsKeepTheOrderOfTheOtherEntries) {
    KPEntryList list{entryNamed("a"), entryNamed("b"), entryNamed("c"), entryNamed("d")};
    // Remembers where "d" lives, to show later that shifting positions does not copy the entry.
    const KPEntry* d = &std::as_const(list).back();

    auto b = std::ranges::find_if(list, [](const KPEntry& e) { return e.title == "b"; });
    ASSERT_NE(b, list.end());
    EXPECT_EQ(b - list.begin(), 1);
    list.replace(b, entryNamed("B"));
    list.insert(list.begin() + 1, entryNamed("a2"));
    list.erase(list.begin());
    EXPECT_EQ(listTitles(list), (std::vector<std::string>{"a2", "B", "c", "d"}));

    // eraseIf returns how many entries it removed, here just "c".
    EXPECT_EQ(list.eraseIf([](const KPEntry& e) { return e.title == "c"; }), 1u);
    list.emplace_back(entryNamed("e"));
    EXPECT_EQ(listTitles(list), (std::vector<std::string>{"a2", "B", "d", "e"}));
    EXPECT_EQ(&std::as_const(list)[2], d);  // moved within the list, never copied
    EXPECT_EQ(std::ranges::count_if(list, [](const KPEntry& e) { return e.title.size() == 1; }), 3);
    EXPECT_EQ(list.values().size(), 4u);

    list.erase(list.begin() + 1, list.end());
    EXPECT_EQ(listTitles(list), (std::vector<std::string>{"a2"}));
    EXPECT_THROW(list.replace(5, entryNamed("x")), std::out_of_range);
}

// Readers walk one tree through pointers and keep what they found: a copy of the group
// (an edit's path copy) must leave those pointers on the same entries.
TEST(KPEntryListTests, AGroupCopyKeepsItsEntriesWhereTheyAre) {
    auto group = KPGroup::make(Uuid::random(), "group");
    for (int i = 0; i < 100; ++i) group->entries.push_back(entryNamed("entry " + std::to_string(i)));
    // These owning pointers keep the entries alive, so finding equal pointers later means the same
    // objects and not reused addresses.
    std::vector<KPEntryConstPtr> seen;
    group->forEachSharedEntry([&](const KPEntryConstPtr& entry) { seen.push_back(entry); });

    // Copies the group object only; its entry list shares the 100 entries until one of them is
    // written.
    auto copy = std::make_shared<KPGroup>(*group);
    copy->entries.push_back(entryNamed("added"));
    ASSERT_EQ(copy->entries.size(), 101u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(copy->entries.shared(i), seen[i]);
    // The append touched only the copy's list, so the source group still has its 100 entries.
    EXPECT_EQ(group->entries.size(), 100u);
}

}  // namespace
}  // namespace tessaly
