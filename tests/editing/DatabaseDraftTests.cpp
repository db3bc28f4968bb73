/*
 * Builds small group trees, applies edits to drafts made from them, and compares pointers as well
 * as values to show what is shared and what is copied. A draft starts from a deep copy of the
 * source tree; applying returns a new draft that rebuilds the path to the change, shares the rest
 * and appends the edit to its pending list, or throws and leaves the old draft alone. The static
 * lookups walk a tree without a draft. Because stored trees are shared, they are handed out
 * read-only, and currentRootGroup gives readers a copy of their own.
 */
#include <gtest/gtest.h>

#include "DraftFixtures.hpp"

namespace tessaly {
namespace {

using namespace testing;
using Code = DraftErrorCode;

// Runs the edit and returns the error it threw, so a test can compare the whole error. When
// nothing is thrown the failure is recorded and a placeholder returned, because ADD_FAILURE lets
// the test run on; other exception types pass through.
template <class F>
DatabaseDraft::DraftError draftError(F&& apply) {
    try {
        apply();
    } catch (const DatabaseDraft::DraftError& error) {
        return error;
    }
    ADD_FAILURE() << "no DraftError thrown";
    return DatabaseDraft::DraftError::customIconNotStorable();
}

TEST(DatabaseDraft, MadeFromADeepCopyWithTheRecycleBinOnTheRoot) {
    SampleTree tree;
    tree.meta.recycleBinUUID = uuidN(5);
    auto draft = tree.draft();
    // Both roots are one object until an edit is applied. The recycle bin id comes from the meta
    // data and goes onto that copy, so the source root must stay without it.
    EXPECT_EQ(draft.originalRootGroupStorage(), draft.currentRootGroupStorage());
    EXPECT_NE(draft.currentRootGroupStorage(), tree.root);
    EXPECT_NE(draft.currentRootGroupStorage()->groups[0], tree.root->groups[0]);
    EXPECT_EQ(draft.currentRootGroupStorage()->recycleBinUUID, uuidN(5));
    EXPECT_FALSE(tree.root->recycleBinUUID);
    EXPECT_FALSE(draft.hasUnsavedChanges());
}

// The stored trees are shared with earlier drafts and with saves on other threads: what
// the draft hands out must not let a caller change them.
template <class Pointer>
concept ChangesThrough = requires(Pointer pointer) { pointer->name = std::string(); };

TEST(DatabaseDraft, HandsOutItsStoredTreesReadOnly) {
    using Draft = const DatabaseDraft&;
    // Checked by the compiler: a getter that lost its const would stop the build. The concept asks
    // whether name can be assigned through the pointer.
    static_assert(!ChangesThrough<decltype(std::declval<Draft>().currentRootGroupStorage())>);
    static_assert(!ChangesThrough<decltype(std::declval<Draft>().originalRootGroupStorage())>);
    static_assert(!ChangesThrough<decltype(DatabaseDraft::findGroup(Uuid(), KPGroupConstPtr()))>);
    static_assert(!ChangesThrough<decltype(DatabaseDraft::locateGroup(Uuid(), KPGroupConstPtr())->group)>);
    // The reader's copy is the caller's own.
    static_assert(ChangesThrough<decltype(std::declval<Draft>().currentRootGroup())>);
}

TEST(DatabaseDraft, EditsShareEveryUntouchedGroupAndNeverChangeEarlierDrafts) {
    SampleTree tree;
    FixedEnvironment env;
    auto d0 = tree.draft();
    auto d1 = d0.applying(EntryEdit::setGroupIcon(uuidN(4), 7), env.make());
    auto d2 = d1.applying(EntryEdit::setGroupIcon(uuidN(5), 9), env.make());

    const auto& r0 = d0.currentRootGroupStorage();
    const auto& r1 = d1.currentRootGroupStorage();
    const auto& r2 = d2.currentRootGroupStorage();
    // Path root > top > work > deep is new in d1, the sibling Home is shared.
    EXPECT_NE(r0, r1);
    EXPECT_NE(r0->groups[0], r1->groups[0]);
    EXPECT_EQ(r0->groups[0]->groups[1], r1->groups[0]->groups[1]);
    // d2 changed Home only: Work's subtree is d1's object.
    EXPECT_EQ(r1->groups[0]->groups[0], r2->groups[0]->groups[0]);
    EXPECT_NE(r1->groups[0]->groups[1], r2->groups[0]->groups[1]);

    // The same icon seen from two drafts: d0 still reads 0, while d2 inherits the 7 that d1 set.
    EXPECT_EQ(r0->groups[0]->groups[0]->groups[0]->iconID, 0);
    EXPECT_EQ(r2->groups[0]->groups[0]->groups[0]->iconID, 7);
    EXPECT_EQ(r2->groups[0]->groups[1]->iconID, 9);
    EXPECT_EQ(d2.originalRootGroupStorage(), d0.originalRootGroupStorage());
    EXPECT_EQ(d2.pendingEdits().size(), 2u);
    EXPECT_EQ(d2.pendingEdits()[0], EntryEdit::setGroupIcon(uuidN(4), 7));
    EXPECT_TRUE(d0.pendingEdits().empty());
}

// A group may hold a hundred thousand entries: an edit there shares all but the one it changes.
TEST(DatabaseDraft, AnEditCopiesOnlyTheEntryItChanges) {
    SampleTree tree;
    FixedEnvironment env;
    // The cast lets the test fill its own source tree, which has to happen before draft() takes
    // the deep copy.
    auto top = std::const_pointer_cast<KPGroup>(DatabaseDraft::findGroup(uuidN(2), tree.root));
    for (int i = 20; i < 30; ++i) top->entries.push_back(entry(i, "entry " + std::to_string(i)));
    auto d0 = tree.draft();
    auto d1 = d0.applying(EntryEdit::setEntryIcon(uuidN(25), EntryIconSelection::standard(12)), env.make());
    auto d2 = d1.applying(EntryEdit::createGroup(uuidN(2), "New"), env.make());

    const auto& before = d0.currentRootGroupStorage()->groups[0]->entries;
    const auto& edited = d1.currentRootGroupStorage()->groups[0]->entries;
    const auto& grown = d2.currentRootGroupStorage()->groups[0]->entries;
    ASSERT_EQ(edited.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Compares addresses, not values: entry 25 must live elsewhere after the icon edit and the
        // others must not have moved. Adding a group to the same parent then copies none of the
        // entries, not even 25.
        EXPECT_EQ(&edited[i] == &before[i], edited[i].id != uuidN(25)) << i;
        EXPECT_EQ(&grown[i], &edited[i]) << i;
    }
    EXPECT_EQ(DatabaseDraft::locateEntry(uuidN(25), d0.currentRootGroupStorage())->entry.iconID, 0);
    EXPECT_EQ(DatabaseDraft::locateEntry(uuidN(25), d1.currentRootGroupStorage())->entry.iconID, 12);
}

TEST(DatabaseDraft, AFailedEditLeavesTheDraftAsItWas) {
    SampleTree tree;
    FixedEnvironment env;
    // One edit is pending from the start, so the checks can tell a draft left alone from one that
    // was reset.
    auto draft = tree.draft().applying(EntryEdit::createGroup(uuidN(2), "New"), env.make());
    const auto rootBefore = draft.currentRootGroupStorage();
    const auto metaBefore = draft.currentMetaStorage();

    auto error = draftError([&] { (void)draft.applying(EntryEdit::setGroupIcon(uuidN(99), 1), env.make()); });
    EXPECT_EQ(error, DatabaseDraft::DraftError::groupNotFound(uuidN(99)));
    EXPECT_EQ(draft.currentRootGroupStorage(), rootBefore);
    EXPECT_EQ(draft.currentMetaStorage(), metaBefore);
    EXPECT_EQ(draft.pendingEdits().size(), 1u);

    // A step of three edits whose third fails keeps none of them.
    auto step = draft;
    // Each applying works on a temporary draft, and the exception from deleting the root group
    // leaves before the assignment, so step still holds the one createGroup edit.
    EXPECT_THROW(step = step.applying(EntryEdit::setGroupIcon(uuidN(3), 2), env.make())
                            .applying(EntryEdit::setGroupIcon(uuidN(4), 2), env.make())
                            .applying(EntryEdit::deleteGroup(uuidN(1), false), env.make()),
                 DatabaseDraft::DraftError);
    EXPECT_EQ(step.pendingEdits().size(), 1u);
    EXPECT_EQ(step.currentRootGroupStorage(), rootBefore);
}

TEST(DatabaseDraft, ErrorTexts) {
    const Uuid id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    using E = DatabaseDraft::DraftError;
    const std::vector<std::pair<E, std::string>> cases{
        {E::groupNotFound(id), "Group not found: E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {E::entryNotFound(id), "Entry not found: E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {E::duplicateGroupName(id, "Work"), "\"Work\" already exists in this group."},
        {E::emptyGroupName(id), "Group name cannot be empty."},
        {E::protectedGroup(id), "This group cannot be deleted."},
        {E::historyVersionNotFound(id, 3), "That earlier version is no longer available."},
        {E::moveDestinationInsideMovedGroup(id, id), "A group cannot be moved into itself or one of its subgroups."},
        {E::customIconNotStorable(),
         "This database's icons are stored in a form Calvento cannot add to without risking the ones already there."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // Equality covers the details an error carries, here version 3 against 4, so the comparisons
    // elsewhere also check the id.
    EXPECT_NE(E::historyVersionNotFound(id, 3), E::historyVersionNotFound(id, 4));
}

TEST(DatabaseDraft, Lookups) {
    SampleTree tree;
    const auto& root = tree.root;
    EXPECT_EQ(DatabaseDraft::pathToGroup(uuidN(1), root), std::vector<Uuid>{uuidN(1)});
    EXPECT_EQ(DatabaseDraft::pathToGroup(uuidN(4), root), (std::vector<Uuid>{uuidN(1), uuidN(2), uuidN(3), uuidN(4)}));
    EXPECT_FALSE(DatabaseDraft::pathToGroup(uuidN(99), root));
    // The root has a path but no location, so code that uses locateGroup has to deal with the root
    // separately.
    EXPECT_FALSE(DatabaseDraft::locateGroup(uuidN(1), root));

    auto location = DatabaseDraft::locateEntry(uuidN(12), root);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->path, (std::vector<Uuid>{uuidN(1), uuidN(2), uuidN(3), uuidN(4)}));
    EXPECT_EQ(location->index, 0u);

    EXPECT_EQ(DatabaseDraft::topLevelGroupID(*root), uuidN(2));
    // An entry held directly by the root changes the answer from the group below it to the root
    // itself.
    root->entries.push_back(entry(13));
    EXPECT_EQ(DatabaseDraft::topLevelGroupID(*root), uuidN(1));
}

TEST(DatabaseDraft, DuplicateIdentifiersResolveByTheOrderOfEachLookup) {
    // Top > {A > {dup "deep"}, dup "direct"}: depth first finds the deep one, locateGroup the direct one.
    auto deepDup = group(7, "deep");
    auto a = group(6, "A", {deepDup});
    auto directDup = group(7, "direct");
    auto root = group(1, "Root", {group(2, "Top", {a, directDup})});

    EXPECT_EQ(DatabaseDraft::findGroup(uuidN(7), root)->name, "deep");
    // The path 1, 2, 6, 7 has four ids; the direct duplicate would give three.
    EXPECT_EQ(DatabaseDraft::pathToGroup(uuidN(7), root)->size(), 4u);
    EXPECT_EQ(DatabaseDraft::locateGroup(uuidN(7), root)->group->name, "direct");

    // A group's own entries are searched before its subgroups.
    root->groups[0]->entries.push_back(entry(20, "outer"));
    // root holds a by pointer, so an entry pushed here is seen from root as well.
    a->entries.push_back(entry(20, "inner"));
    EXPECT_EQ(DatabaseDraft::locateEntry(uuidN(20), root)->entry.title, "outer");
}

TEST(DatabaseDraft, CurrentTreeForReadersIsADeepCopy) {
    SampleTree tree;
    FixedEnvironment env;
    auto draft = tree.draft().applying(EntryEdit::deleteEntry(uuidN(10), true), env.make());
    auto copy = draft.currentRootGroup();
    EXPECT_NE(copy, draft.currentRootGroupStorage());
    EXPECT_NE(copy->groups[0], draft.currentRootGroupStorage()->groups[0]);
    EXPECT_EQ(copy->recycleBinUUID, draft.currentMetaStorage().recycleBinUUID);
    // Two absent ids would also compare equal, so the id is required to exist.
    EXPECT_TRUE(copy->recycleBinUUID);

    // Its entries are shared with the draft until the reader writes one.
    copy->groups[0]->groups[0]->entries[0].title = "changed by a reader";
    EXPECT_EQ(draft.currentRootGroupStorage()->groups[0]->groups[0]->entries[0].title, "work entry");
}

}  // namespace
}  // namespace tessaly
