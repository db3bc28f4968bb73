/*
 * Exercises the edits that act on groups, along with the rules that can refuse them: sibling
 * names, protected groups, move destinations and the limits on the parsed root. Each test shapes
 * the sample tree or its metadata, applies an edit to a draft, and finds the affected groups by
 * identifier in the draft that comes back. Refused edits are checked by comparing the whole error,
 * including the group it names. The later tests follow deletion, both the permanent kind with its
 * records and the kind that creates or recreates the recycle bin.
 */
#include <gtest/gtest.h>

#include "DraftFixtures.hpp"

namespace tessaly {
namespace {

using namespace testing;
using Code = DraftErrorCode;
using DraftError = DatabaseDraft::DraftError;

class GroupEdits : public ::testing::Test {
protected:
    SampleTree tree;
    FixedEnvironment env;

    DatabaseDraft apply(const EntryEdit& edit) { return tree.draft().applying(edit, env.make()); }
    // Continues from an earlier result, for tests that chain edits; the overload above starts
    // again from the tree.
    DatabaseDraft apply(const DatabaseDraft& draft, const EntryEdit& edit) { return draft.applying(edit, env.make()); }

    // Hands back the error so that callers can compare it. An edit that succeeds is recorded as a
    // test failure at once, and the value returned then is just a filler.
    DraftError failure(const DatabaseDraft& draft, const EntryEdit& edit) {
        try {
            (void)draft.applying(edit, env.make());
        } catch (const DraftError& error) {
            return error;
        }
        ADD_FAILURE() << "edit did not fail";
        return DraftError::customIconNotStorable();
    }
    DraftError failure(const EntryEdit& edit) { return failure(tree.draft(), edit); }

    // Gives a null pointer when the group is not in the draft, which the deletion test relies on.
    static KPGroupConstPtr find(const DatabaseDraft& draft, int id) {
        return DatabaseDraft::findGroup(uuidN(id), draft.currentRootGroupStorage());
    }
};

TEST_F(GroupEdits, CreateGroupTrimsNamesAndRefusesASiblingOfTheSameFoldedName) {
    auto draft = apply(EntryEdit::createGroup(uuidN(2), "  Projects \n"));
    auto top = find(draft, 2);
    // Work and Home were there already, so the new group is the third and stands last.
    ASSERT_EQ(top->groups.size(), 3u);
    const auto& made = *top->groups.back();
    EXPECT_EQ(made.name, "Projects");
    EXPECT_EQ(made.id, uuidN(1000));
    EXPECT_EQ(made.iconID, 48);
    EXPECT_TRUE(made.isExpanded);
    EXPECT_EQ(made.creationTime, env.now);
    EXPECT_EQ(made.lastModificationTime, env.now);
    EXPECT_EQ(made.locationChanged, env.now);
    EXPECT_FALSE(top->lastModificationTime);  // the parent keeps its times

    // Folding ignores case and accents, so all three collide with "Work". The error carries the
    // name trimmed but not folded: " work " is reported as "work".
    for (const char* name : {" work ", "WORK", "Wörk"}) {
        EXPECT_EQ(failure(EntryEdit::createGroup(uuidN(2), name)),
                  DraftError::duplicateGroupName(uuidN(2), std::string(unicode::trimmed(name))))
            << name;
    }
    // The draft stores a blank name; callers filter it out.
    EXPECT_EQ(find(apply(EntryEdit::createGroup(uuidN(5), "   ")), 5)->groups.at(0)->name, "");
    EXPECT_EQ(failure(EntryEdit::createGroup(uuidN(99), "X")).code(), Code::groupNotFound);
}

TEST_F(GroupEdits, UpdateGroupRules) {
    auto& work = *tree.root->groups[0]->groups[0];
    work.customIconUUID = uuidN(77);
    work.iconID = 3;
    work.hasNotesElement = true;
    work.searchingEnabled = KPInheritableBool::disabled;
    // Preserved elements that overlap with members an update can change. Which of them remain
    // depends on what the payload sets.
    work.unknownXML = {{{}, 1, "<Notes/>"}, {{}, 2, "<EnableSearching>false</EnableSearching>"},
                       {{}, 3, "<CustomIconUUID>x</CustomIconUUID>"}};

    // The name differs from "Work" in case and spaces only, so the clash test must leave out the
    // group being updated. The tag "a, b" is split at the comma and the second "a" is dropped,
    // giving a and b.
    GroupDraftPayload same{"  work  ", {"a, b", "a"}, "", 3, std::nullopt};
    auto draft = apply(EntryEdit::updateGroup(uuidN(3), same));
    auto updated = find(draft, 3);
    EXPECT_EQ(updated->name, "work");
    EXPECT_EQ(updated->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(updated->hasNotesElement);
    EXPECT_EQ(updated->customIconUUID, uuidN(77));  // same icon number keeps the custom icon
    EXPECT_FALSE(updated->searchingEnabled);        // absent clears the flag...
    ASSERT_EQ(updated->unknownXML.size(), 2u);  // ...but leaves its preserved element; Notes always goes
    EXPECT_EQ(updated->lastModificationTime, env.now);

    // Icon 4 differs from the stored 3, so the custom icon and its element go. An explicit
    // searching value removes that element too, and with Notes gone nothing is left.
    GroupDraftPayload newIcon{"Work", {}, "n", 4, InheritableBoolPayload::enabled};
    updated = find(apply(EntryEdit::updateGroup(uuidN(3), newIcon)), 3);
    EXPECT_FALSE(updated->customIconUUID);
    EXPECT_TRUE(updated->unknownXML.empty());
    EXPECT_EQ(updated->searchingEnabled, KPInheritableBool::enabled);

    // The root has no siblings to clash with.
    EXPECT_EQ(find(apply(EntryEdit::updateGroup(uuidN(1), {"Home", {}, "", 0, {}})), 1)->name, "Home");

    // Folds to the name of the sibling Home. The error names the parent, Top (2), not the group
    // being renamed.
    EXPECT_EQ(failure(EntryEdit::updateGroup(uuidN(3), {"HOMË", {}, "", 0, {}})),
              DraftError::duplicateGroupName(uuidN(2), "HOMË"));
    // An update refuses a name that is blank after trimming, whereas createGroup stores it.
    EXPECT_EQ(failure(EntryEdit::updateGroup(uuidN(3), {" \n", {}, "", 0, {}})), DraftError::emptyGroupName(uuidN(3)));
    // The name is blank as well, but the missing group has to be reported first.
    EXPECT_EQ(failure(EntryEdit::updateGroup(uuidN(99), {" ", {}, "", 0, {}})), DraftError::groupNotFound(uuidN(99)));
}

TEST_F(GroupEdits, IconSearchingAndAutoTypeSetters) {
    auto& home = *tree.root->groups[0]->groups[1];
    home.iconID = 5;
    home.customIconUUID = uuidN(70);
    home.unknownXML = {{{}, 0, "<CustomIconUUID>x</CustomIconUUID>"},
                       {{}, 1, "<EnableAutoType>x</EnableAutoType>"},
                       {{}, 1, "<DefaultAutoTypeSequence>x</DefaultAutoTypeSequence>"}};

    // Setting the number the group already has still clears the custom icon, unlike updateGroup,
    // which keeps it when the number is unchanged.
    auto icon = find(apply(EntryEdit::setGroupIcon(uuidN(5), 5)), 5);
    EXPECT_FALSE(icon->customIconUUID);
    EXPECT_EQ(icon->unknownXML.size(), 2u);
    EXPECT_EQ(icon->lastModificationTime, env.now);

    auto searching = find(apply(EntryEdit::setGroupSearchingEnabled(uuidN(5), InheritableBoolPayload::disabled)), 5);
    EXPECT_EQ(searching->searchingEnabled, KPInheritableBool::disabled);

    // The given sequence replaces its preserved element, while the absent flag leaves its own in
    // place. CustomIconUUID is also still there, because this edit starts from the tree and not
    // from the icon result, so two elements remain.
    auto autoType = find(apply(EntryEdit::setGroupAutoType(uuidN(5), {"{USERNAME}", std::nullopt})), 5);
    EXPECT_EQ(autoType->defaultAutoTypeSequence, "{USERNAME}");
    EXPECT_FALSE(autoType->autoTypeEnabled);
    ASSERT_EQ(autoType->unknownXML.size(), 2u);
    EXPECT_EQ(autoType->unknownXML[1].xml, "<EnableAutoType>x</EnableAutoType>");
}

TEST_F(GroupEdits, MoveGroupAppendsAtTheDestinationAndStampsItsLocation) {
    auto draft = apply(EntryEdit::moveGroup(uuidN(4), uuidN(5)));
    EXPECT_TRUE(find(draft, 3)->groups.empty());
    auto home = find(draft, 5);
    ASSERT_EQ(home->groups.size(), 1u);
    EXPECT_EQ(home->groups[0]->locationChanged, env.now);
    // The move stamps the location time but not the modification time.
    EXPECT_FALSE(home->groups[0]->lastModificationTime);
    // The group's contents travel with it: entry 12 is still inside Deep.
    EXPECT_EQ(home->groups[0]->entries.size(), 1u);

    // To its own parent: removed and appended again as the last subgroup.
    auto again = apply(EntryEdit::moveGroup(uuidN(3), uuidN(2)));
    EXPECT_EQ(find(again, 2)->groups.back()->id, uuidN(3));
}

TEST_F(GroupEdits, MoveGroupFailures) {
    // Gives Home a child, so that a move into a group's own descendant can be tried as well as a
    // move into itself.
    tree.root->groups[0]->groups[1]->groups.push_back(group(6, "deep"));  // Home > deep
    // Makes Deep the recycle bin, which protects Deep itself and also Work, the group that holds
    // it.
    tree.meta.recycleBinUUID = uuidN(4);
    const std::vector<std::pair<EntryEdit, DraftError>> cases{
        {EntryEdit::moveGroup(uuidN(1), uuidN(5)), DraftError::protectedGroup(uuidN(1))},
        {EntryEdit::moveGroup(uuidN(2), uuidN(5)), DraftError::protectedGroup(uuidN(2))},
        {EntryEdit::moveGroup(uuidN(4), uuidN(5)), DraftError::protectedGroup(uuidN(4))},
        {EntryEdit::moveGroup(uuidN(3), uuidN(5)), DraftError::protectedGroup(uuidN(3))},  // holds the bin
        {EntryEdit::moveGroup(uuidN(5), uuidN(5)), DraftError::moveDestinationInsideMovedGroup(uuidN(5), uuidN(5))},
        {EntryEdit::moveGroup(uuidN(5), uuidN(6)), DraftError::moveDestinationInsideMovedGroup(uuidN(5), uuidN(6))},
        {EntryEdit::moveGroup(uuidN(5), uuidN(99)), DraftError::groupNotFound(uuidN(99))},
        {EntryEdit::moveGroup(uuidN(98), uuidN(5)), DraftError::groupNotFound(uuidN(98))},
        {EntryEdit::moveGroup(uuidN(6), uuidN(2)), DraftError::duplicateGroupName(uuidN(2), "deep")},
    };
    // Added after the table is written, yet the cases see it, because failure() builds its draft
    // from the tree inside the loop. It clashes with group 6 in the last case, whose error gives
    // the moved group's own spelling, "deep".
    tree.root->groups[0]->groups.push_back(group(7, "DEEP"));
    for (const auto& [edit, error] : cases) EXPECT_EQ(failure(edit), error) << error.what();
}

// A parsed file's root is its <Root> element, which holds the one top-level group: a group or
// entry put beside that group made a file keepassxc-cli refuses or reads without the entry.
TEST_F(GroupEdits, NothingIsCreatedOrMovedIntoTheParsedRoot) {
    // The root takes the default identifier, and the edits below name it as their destination by
    // that same value.
    tree.root->id = Uuid{};
    const Uuid root{};
    const std::vector<EntryEdit> refused{
        EntryEdit::createGroup(root, "Beside"),
        EntryEdit::createEntry(root, EntryDraftPayload{}),
        EntryEdit::moveGroup(uuidN(5), root),
        EntryEdit::moveEntry(uuidN(10), root),
    };
    for (const auto& edit : refused) {
        auto error = failure(edit);
        EXPECT_EQ(error, DraftError::outsideTopLevelGroup(root)) << error.what();
    }
    // The top-level group takes them.
    auto draft = apply(EntryEdit::createGroup(uuidN(2), "Inside"));
    // Applied to the previous result, so both additions must be present in the final draft.
    draft = apply(draft, EntryEdit::createEntry(uuidN(2), EntryDraftPayload{}));
    EXPECT_EQ(draft.currentRootGroupStorage()->groups.size(), 1u);
    // Work, Home and the new group.
    EXPECT_EQ(find(draft, 2)->groups.size(), 3u);
    EXPECT_EQ(find(draft, 2)->entries.size(), 2u);
}

TEST_F(GroupEdits, DeleteGroupPermanentlyRecordsTheSubtreeDepthFirst) {
    auto& work = *tree.root->groups[0]->groups[0];
    // A second entry in Work shows the order of the records: a group first, then its entries in
    // order, then each subgroup in the same way. Here that gives 3, 11, 13, 4, 12.
    work.entries.push_back(entry(13));
    auto draft = apply(EntryEdit::deleteGroup(uuidN(3), false));
    EXPECT_FALSE(find(draft, 3));
    const std::vector<KPDeletedObject> expected{
        {uuidN(3), env.now}, {uuidN(11), env.now}, {uuidN(13), env.now}, {uuidN(4), env.now}, {uuidN(12), env.now}};
    EXPECT_EQ(draft.currentMetaStorage().deletedObjects, expected);

    // The root cannot be deleted, even permanently.
    EXPECT_EQ(failure(EntryEdit::deleteGroup(uuidN(1), false)), DraftError::protectedGroup(uuidN(1)));
    EXPECT_EQ(failure(EntryEdit::deleteGroup(uuidN(99), false)), DraftError::groupNotFound(uuidN(99)));
}

TEST_F(GroupEdits, FirstDeletionToTheBinCreatesItInTheTopLevelGroup) {
    // The metadata names no bin yet, so this edit must create one and then move Home into it. The
    // bin takes the first minted identifier, 1000.
    auto draft = apply(EntryEdit::deleteGroup(uuidN(5), true));
    const auto& meta = draft.currentMetaStorage();
    ASSERT_TRUE(meta.recycleBinUUID);
    EXPECT_TRUE(meta.hasRecycleBinUUIDElement);
    // Moving to the bin is not a deletion, so nothing is recorded as deleted.
    EXPECT_TRUE(meta.deletedObjects.empty());
    // The bin's identifier is held in two places, the metadata and the root group, and the edit
    // must keep them equal.
    EXPECT_EQ(draft.currentRootGroupStorage()->recycleBinUUID, meta.recycleBinUUID);
    auto top = find(draft, 2);
    const auto& bin = *top->groups.back();
    EXPECT_EQ(bin.id, *meta.recycleBinUUID);
    EXPECT_EQ(bin.name, "Recycle Bin");
    EXPECT_EQ(bin.iconID, 43);
    ASSERT_EQ(bin.groups.size(), 1u);
    EXPECT_EQ(bin.groups[0]->id, uuidN(5));
    EXPECT_EQ(bin.groups[0]->locationChanged, env.now);

    // A second group of the same name lands beside it without a name test.
    auto again = apply(apply(draft, EntryEdit::createGroup(uuidN(3), "home")), EntryEdit::deleteGroup(uuidN(1000 + 1), true));
    // The group created in Work got 1001, as the bin had taken 1000. Its name "home" folds to that
    // of the group already in the bin, and both stay.
    EXPECT_EQ(DatabaseDraft::findGroup(*meta.recycleBinUUID, again.currentRootGroupStorage())->groups.size(), 2u);

    // The bin and what holds it are protected; without a bin only the root and top level are.
    EXPECT_EQ(failure(draft, EntryEdit::deleteGroup(*meta.recycleBinUUID, true)).code(), Code::protectedGroup);
    // Work becomes protected when it holds the bin, as in the move failures above; in the plain
    // sample tree it is not.
    EXPECT_FALSE(DatabaseDraft::isProtectedGroup(uuidN(3), tree.root, tree.meta));
}

TEST_F(GroupEdits, BinPlacementWithoutATopLevelGroupAndARecreatedBinKeepsItsIdentifier) {
    // Several groups under the root: the bin goes into the first one left after the removal.
    tree.root->groups.push_back(group(8, "Second"));
    // With three groups under the root, Top is no longer the sole top-level group and may be
    // deleted. Once it is gone, Second (8) comes first and receives the bin.
    tree.root->groups.push_back(group(9, "Third"));
    auto draft = apply(EntryEdit::deleteGroup(uuidN(2), true));
    EXPECT_EQ(draft.currentRootGroupStorage()->groups[0]->id, uuidN(8));
    EXPECT_EQ(draft.currentRootGroupStorage()->groups[0]->groups.back()->name, "Recycle Bin");

    // A root holding entries only: the bin goes under the root.
    SampleTree flat;
    flat.root->groups.clear();
    flat.root->entries = {entry(30), entry(31)};
    // The first deletion creates the bin under the root and puts entry 30 into it, so the root
    // ends up with one group.
    auto flatDraft = flat.draft().applying(EntryEdit::deleteEntry(uuidN(30), true), env.make());
    ASSERT_EQ(flatDraft.currentRootGroupStorage()->groups.size(), 1u);
    EXPECT_EQ(flatDraft.currentRootGroupStorage()->groups[0]->entries.at(0).locationChanged, env.now);

    // The metadata names a bin that is gone: it is made again under that identifier.
    tree.meta.recycleBinUUID = uuidN(50);
    auto recreated = apply(EntryEdit::deleteEntry(uuidN(11), true));
    // The identifier 50 is reused and not replaced by a minted one, so the metadata's reference
    // stays valid.
    EXPECT_EQ(recreated.currentMetaStorage().recycleBinUUID, uuidN(50));
    EXPECT_TRUE(DatabaseDraft::findGroup(uuidN(50), recreated.currentRootGroupStorage()));
}

}  // namespace
}  // namespace tessaly
