/*
 * Tests the controller behind a group's list on its own, without widgets, against a session whose
 * group tree is put in by hand. A test builds a GroupListController for one group, asks it for
 * menus or content or performs an action, then reads the result from the controller's pending
 * state or from the group in the session. The controller answers from the session's current state,
 * so a change made after its construction shows in its next answer. Saves go to a counting
 * replacement, and harness.runAll() has to run before the counter is read.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/groups/GroupList.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Action = GroupRowAction::Kind;

// Vault(1): Bank(10); Mail(2, hidden by its own flag) > Inbox(5, hidden through Mail);
// Web(6, icon 3); Recycle Bin(3): Old(30) and Trashed(7). Vault is the top-level group.
class GroupListTest : public ::testing::Test {
protected:
    // Declared before the session because members are destroyed in reverse order: the fixture lets
    // go of the session before the harness whose runtime it was given.
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session;
    // Counts calls of the replaced local save and also supplies the fill byte of the digest each
    // one returns.
    int saves = 0;

    // Builds a complete new session each time it runs, which lets a test call it again to drop
    // earlier changes. The save counter is not reset by such a second call.
    void SetUp() override {
        auto operations = harness.operations();
        operations.localSave = [this](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                                      const std::optional<Bytes>&, const SymmetricKey*) {
            ++saves;
            // The digest changes with the count: the first save returns 64 bytes of 1, the second
            // 64 bytes of 2.
            return SaveResult::saved(Bytes(64, static_cast<std::uint8_t>(saves)));
        };
        session = DatabaseViewModel::make(localReference(), harness.runtime(), std::move(operations));
        auto root = sessionTree();
        root->name = "Vault";
        root->groups[0]->searchingEnabled = KPInheritableBool::disabled;
        root->groups[0]->groups.push_back(KPGroup::make(sessionUuid(5), "Inbox"));
        auto web = KPGroup::make(sessionUuid(6), "Web");
        web->iconID = 3;
        // Goes in at index 1, so Mail stays at the front and the Recycle Bin at the back; the next
        // statement finds the bin through back().
        root->groups.insert(root->groups.begin() + 1, web);
        root->groups.back()->groups.push_back(KPGroup::make(sessionUuid(7), "Trashed"));
        SessionHarness::installByHand(*session, root);
        session->setOpenTimeSHA512(Bytes(64, 1));
    }

    // Reduces a menu to its identifiers in menu order, so one vector comparison checks which items
    // there are and how they are ordered.
    static std::vector<std::string> identifiers(const std::vector<GroupRowAction>& actions) {
        std::vector<std::string> result;
        for (const auto& action : actions) result.push_back(action.identifier);
        return result;
    }
};

// Runs one table over the groups of the tree, then repeats a short set of checks for the two ways
// a session becomes read-only.
TEST_F(GroupListTest, RowMenusOfEveryKindOfGroup) {
    GroupListController list(*session, sessionUuid(1));
    const std::vector<std::string> all{"group-row.edit-context", "group-row.move-context",
                                       "group-row.change-icon-context", "group-row.autofill-exclusion-context",
                                       "group-row.delete-context"};
    struct Case {
        const char* name;
        int group;
        std::vector<std::string> items;
        // Without a value the group must offer no swipe action at all.
        std::optional<std::string> swipeTitle;
        // Compared only where the menu has a search visibility item, so the text in the rows for
        // the bin and for Trashed is not looked at.
        std::string visibility;
    };
    const Case cases[] = {
        {"plain group", 6, all, "Delete", "Hide from Search & AutoFill"},
        {"hidden by its own flag", 2, all, "Delete", "Show in Search & AutoFill"},
        {"hidden through its parent", 5, all, "Delete", "Show in Search & AutoFill (Overrides Parent)"},
        {"the recycle bin", 3, {}, std::nullopt, "Hide from Search & AutoFill"},
        {"inside the bin", 7, {"group-row.delete-permanent"}, "Delete Permanently", "Hide from Search & AutoFill"},
        {"the top-level group is protected", 1,
         {"group-row.edit-context", "group-row.change-icon-context", "group-row.autofill-exclusion-context"},
         std::nullopt, "Hide from Search & AutoFill"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identifiers(list.groupRowActions(sessionUuid(c.group))), c.items) << c.name;
        auto swipe = list.groupSwipeAction(sessionUuid(c.group));
        // Both sides are optionals, so a swipe that is missing or unexpected fails here just as a
        // wrong title does.
        EXPECT_EQ(swipe ? std::optional(swipe->title) : std::nullopt, c.swipeTitle) << c.name;
        if (swipe) {
            EXPECT_EQ(swipe->identifier, "group-row.delete-swipe");
        }
        for (const auto& action : list.groupRowActions(sessionUuid(c.group))) {
            if (action.kind == Action::searchVisibility) {
                EXPECT_EQ(action.title, c.visibility) << c.name;
            }
        }
    }
    EXPECT_EQ(list.entryDeleteAction(false)->identifier, "entry-row.delete-context");

    // Read-only and KDBX 3.1: no group items, no entry deletion.
    for (bool formatReadOnly : {false, true}) {
        // Gives each pass a fresh session, so the read-only reference set in the first pass does
        // not leak into the format check of the second. The controller named list was built on the
        // session replaced here and must not be used from this point on.
        SetUp();
        // Created while the session is still writable: the checks below pass only if permissions
        // are worked out on each call, not stored at construction.
        GroupListController readOnly(*session, sessionUuid(1));
        if (formatReadOnly) {
            session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        } else {
            // This is a copy; the flag takes effect only when the reference is handed back to the
            // session.
            auto reference = session->databaseReference();
            reference.isReadOnly = true;
            session->setDatabaseReference(reference);
        }
        EXPECT_TRUE(readOnly.groupRowActions(sessionUuid(6)).empty());
        EXPECT_FALSE(readOnly.groupSwipeAction(sessionUuid(6)));
        EXPECT_FALSE(readOnly.entryDeleteAction(false));
        EXPECT_FALSE(readOnly.toolbar().showsAddMenu);
        EXPECT_TRUE(readOnly.toolbar().showsReadOnlyIndicator);
        // Both passes show the read-only indicator, and this flag alone tells a read-only format
        // from a read-only reference.
        EXPECT_EQ(readOnly.toolbar().isFormatReadOnly, formatReadOnly);
    }
}

TEST_F(GroupListTest, ContentOfTheList) {
    GroupListController top(*session, sessionUuid(1));
    auto content = top.content();
    EXPECT_EQ(content.kind, GroupListContent::Kind::group);
    EXPECT_TRUE(content.showsTagRow);
    EXPECT_EQ(content.title, "Vault");
    ASSERT_EQ(content.subgroupIDs.size(), 3u);
    EXPECT_EQ(content.subgroupIDs.back(), sessionUuid(3)) << "the bin comes last";
    session->setSortAscending(false);
    // Asks for the content again, because the earlier one is a snapshot from before the sort order
    // changed. Reversing the order must not move the bin to the front.
    EXPECT_EQ(top.content().subgroupIDs.back(), sessionUuid(3));
    EXPECT_EQ(content.entryIDs, std::vector<Uuid>{sessionUuid(10)});
    EXPECT_FALSE(content.placeholder);

    GroupListController web(*session, sessionUuid(6));
    EXPECT_FALSE(web.content().showsTagRow);
    ASSERT_TRUE(web.content().placeholder);
    EXPECT_EQ(web.content().placeholder->title, "Empty Group");

    GroupListController mail(*session, sessionUuid(2));
    // The search text belongs to the session, not to a controller, so it has to be cleared again
    // before the other list is examined.
    session->setSearchText("x");
    EXPECT_EQ(mail.content().kind, GroupListContent::Kind::search);
    session->setSearchText("");
    // The web controller now outlives its group; it has to look the group up by ID and report it
    // as unavailable.
    session->deleteGroup(sessionUuid(6), false);
    EXPECT_EQ(web.content().kind, GroupListContent::Kind::unavailable);
    EXPECT_EQ(web.content().placeholder->symbol, "folder.badge.questionmark");
}

TEST_F(GroupListTest, ActionsFillTheStatesTheListPresents) {
    GroupListController list(*session, sessionUuid(1));
    // Performing a move only records which group is to be moved; nothing is changed yet.
    list.perform(Action::move, sessionUuid(6));
    EXPECT_EQ(list.pendingMove(), PendingMove::group(sessionUuid(6)));
    list.perform(Action::changeIcon, sessionUuid(6));
    ASSERT_TRUE(list.pendingIconChange());
    // The icon goes to the group remembered by the changeIcon action just before, which is why no
    // ID is passed. Web goes from icon 3 to 12.
    list.applyIconChange(12);
    EXPECT_EQ(session->group(sessionUuid(6))->iconID, 12);
    harness.runAll();
    EXPECT_EQ(saves, 1);
    // The picker offers only standard numbers; any other changes nothing.
    list.applyIconChange(500);
    EXPECT_EQ(session->group(sessionUuid(6))->iconID, 12);

    list.perform(Action::remove, sessionUuid(6));
    ASSERT_TRUE(list.pendingDeletion() && list.pendingDeletion()->ifGroup());
    list.requestGroupDeletion(sessionUuid(77));
    EXPECT_TRUE(list.pendingDeletion()->ifGroup()) << "an unknown group changes nothing";

    // A single pending deletion is held, so this entry request replaces the group request. Entry
    // 10 lies outside the bin and would be moved there; entry 30 is already inside, so its
    // deletion is final.
    list.requestEntryDeletion(sessionUuid(10));
    EXPECT_TRUE(list.pendingDeletion()->sendToRecycleBin());
    GroupListController bin(*session, sessionUuid(3));
    bin.requestEntryDeletion(sessionUuid(30));
    EXPECT_FALSE(bin.pendingDeletion()->sendToRecycleBin());
    EXPECT_EQ(bin.entryDeleteAction(false)->title, "Delete Permanently");
    EXPECT_EQ(bin.entryDeleteAction(false)->identifier, "entry-row.delete-permanent");
    // The swipe keeps one identifier even inside the bin, where the context item switches to the
    // permanent one.
    EXPECT_EQ(bin.entryDeleteAction(true)->identifier, "entry-row.delete-swipe");

    // With no onEditGroup handler set, the list keeps the editor itself. Inbox has no flag of its
    // own, so its exclusion comes from Mail.
    list.perform(Action::edit, sessionUuid(5));
    ASSERT_NE(list.activeGroupEditor(), nullptr);
    EXPECT_TRUE(list.activeGroupEditor()->isExclusionInherited());
    std::unique_ptr<GroupEditViewModel> handed;
    list.onEditGroup = [&](std::unique_ptr<GroupEditViewModel> editor) { handed = std::move(editor); };
    // Closes the first editor, so that the null check at the end shows the second one was handed
    // over and not kept.
    list.groupEditorClosed();
    list.perform(Action::edit, sessionUuid(6));
    EXPECT_NE(handed, nullptr);
    EXPECT_EQ(list.activeGroupEditor(), nullptr);
}

TEST_F(GroupListTest, SearchVisibilityTogglesTheGroupsOwnFlagAndSaves) {
    GroupListController list(*session, sessionUuid(1));
    // Toggling starts from the effective value: Inbox is hidden through Mail, so it gets an
    // explicit enabled flag that overrides the parent. Web is visible and therefore becomes
    // disabled.
    list.toggleSearchVisibility(sessionUuid(5));
    EXPECT_EQ(session->group(sessionUuid(5))->searchingEnabled, KPInheritableBool::enabled);
    EXPECT_FALSE(session->autoFillExcludedGroupIDs().contains(sessionUuid(5)));
    list.toggleSearchVisibility(sessionUuid(6));
    EXPECT_EQ(session->group(sessionUuid(6))->searchingEnabled, KPInheritableBool::disabled);
    harness.runAll();
    // A lower bound, which leaves open whether the two toggles share one save.
    EXPECT_GE(saves, 1);
}

TEST_F(GroupListTest, NewGroupSheet) {
    GroupListController list(*session, sessionUuid(2));
    list.startNewGroup();
    list.setNewGroupName("Old name");
    list.cancelNewGroup();
    // A reopened sheet must start empty and not with the name typed before the cancel.
    list.startNewGroup();
    EXPECT_TRUE(list.isShowingNewGroupSheet());
    EXPECT_EQ(list.newGroupName(), "");
    list.setNewGroupName("Inbox");
    // The new group would go into Mail, which already holds Inbox. The refusal keeps the sheet and
    // the typed name, so the user can correct it.
    list.submitNewGroup("Inbox");
    ASSERT_TRUE(list.groupCreationErrorMessage()) << "a sibling has that name";
    EXPECT_TRUE(list.isShowingNewGroupSheet());
    EXPECT_EQ(list.newGroupName(), "Inbox");
    list.submitNewGroup(" Sent ");
    EXPECT_FALSE(list.isShowingNewGroupSheet());
    EXPECT_FALSE(list.groupCreationErrorMessage());
    EXPECT_EQ(list.newGroupName(), "");
    harness.runAll();
    // One save for two submissions: the refused one wrote nothing.
    EXPECT_EQ(saves, 1);
}

}  // namespace
}  // namespace tessaly::testing
