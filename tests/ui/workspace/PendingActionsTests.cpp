/*
 * Checks the pending deletions and moves that carry a user's choice to the session. Confirming or
 * performing one edits the session's tree at once and, if the edit was accepted, queues a save
 * that runs in harness.runAll(). The tests therefore look at the tree right after the call and at
 * the save count and save error after the queues ran. The fixture's save writes no file: it counts
 * the attempt and then succeeds or throws, as the test has chosen.
 */
#include <gtest/gtest.h>

#include "Tessaly/ui/workspace/PendingActions.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;
using testing::sessionEntry;
using testing::sessionUuid;

// Root(1): entry 10, Mail(2: entries 20, 21; Lists(4: entry 40)), Recycle Bin(3: entry 30; Old Stuff(5)).
KPGroupPtr workspaceTree() {
    // The shared tree brings the root, Mail and the bin with their entries; the two nested groups
    // are added here so that there are groups below Mail and inside the bin.
    auto root = testing::sessionTree();
    auto lists = KPGroup::make(sessionUuid(4), "Lists");
    lists->entries.push_back(sessionEntry(40, "Newsletter"));
    // Index 0 is Mail and index 1 the recycle bin, so the order in the shared tree matters here.
    root->groups[0]->groups.push_back(lists);
    root->groups[1]->groups.push_back(KPGroup::make(sessionUuid(5), "Old Stuff"));
    return root;
}

class PendingActionsTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Counts attempts, failed ones included, because it goes up before the save throws.
    int writes = 0;
    // Read at each save, so a test can turn failure on midway without building a new session.
    bool saveFails = false;
    std::shared_ptr<DatabaseViewModel> session;

    void SetUp() override {
        // The save must be replaced before the operations are moved into the session below.
        auto operations = harness.operations();
        operations.localSave = [this](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&,
                                      const Bytes&, const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
            ++writes;
            if (saveFails) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
            // As long as a SHA-512 digest and different from the open-time value set below, as
            // after a real write.
            return SaveResult::saved(Bytes(64, 2));
        };
        session = DatabaseViewModel::make(testing::localReference(), harness.runtime(), std::move(operations));
        // The tree is put straight into the session, so no file is opened or decrypted.
        SessionHarness::installByHand(*session, workspaceTree());
        session->setOpenTimeSHA512(Bytes(64, 1));
    }

    std::optional<Uuid> parentOf(const Uuid& entryID) { return session->parentGroupID(entryID); }
};

TEST_F(PendingActionsTest, ConfirmationTexts) {
    // The texts depend on the pending value alone, so this id need not occur in the tree.
    const Uuid id = sessionUuid(7);
    struct Case {
        PendingDeletion deletion;
        const char* title;
        const char* button;
        const char* message;
    };
    // The counts cover the plural rule: 1 takes the singular, while 0, 2, 3 and 5 take the plural,
    // for entries and groups separately. The group name goes into the message as it is, markup
    // included.
    const Case cases[] = {
        {PendingDeletion::entry({id, true}), "Delete Entry?", "Delete", "The entry will be moved to the recycle bin."},
        {PendingDeletion::entry({id, false}), "Delete Permanently?", "Delete Permanently",
         "This entry will be removed immediately and cannot be restored from Calvento."},
        {PendingDeletion::group({id, "Mail", 3, 1, true}), "Delete Group?", "Delete",
         "\"Mail\" contains 3 entries and 1 nested group. The group and its contents will be moved to the recycle "
         "bin."},
        {PendingDeletion::group({id, "Mail", 1, 1, false}), "Delete Permanently?", "Delete Permanently",
         "\"Mail\" contains 1 entry and 1 nested group. The group and its contents will be removed immediately and "
         "cannot be restored from Calvento."},
        {PendingDeletion::group({id, "Empty", 0, 0, true}), "Delete Group?", "Delete",
         "\"Empty\" contains 0 entries and 0 nested groups. The group and its contents will be moved to the recycle "
         "bin."},
        {PendingDeletion::group({id, "Bank <b>x</b>", 2, 5, true}), "Delete Group?", "Delete",
         "\"Bank <b>x</b>\" contains 2 entries and 5 nested groups. The group and its contents will be moved to the "
         "recycle bin."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deletion.identity());
        EXPECT_EQ(c.deletion.title(), c.title);
        EXPECT_EQ(c.deletion.confirmButtonTitle(), c.button);
        EXPECT_EQ(c.deletion.message(), c.message);
    }
}

TEST_F(PendingActionsTest, IdentitiesTellItemKindAndDestinationApart) {
    // A fixed id with letters and digits, so the expected strings can be written out in full. The
    // same id is used throughout, which leaves the prefix and the suffix to make the difference.
    const Uuid id = *Uuid::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(PendingMove::entry(id).identity(), "entry-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(PendingMove::group(id).identity(), "group-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    // The suffix is the recycle-bin flag, so the two deletions of one entry have different
    // identities and neither equals that of a move.
    EXPECT_EQ(PendingDeletion::entry({id, true}).identity(), "entry-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-true");
    EXPECT_EQ(PendingDeletion::entry({id, false}).identity(), "entry-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-false");
    EXPECT_EQ(PendingDeletion::group({id, "x", 0, 0, true}).identity(),
              "group-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9-true");
    EXPECT_EQ(PendingMerge{id}.identity(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
}

TEST_F(PendingActionsTest, DeletionsGoToTheBinUnlessAlreadyInIt) {
    struct GroupCase {
        int group;
        bool toBin;
        std::string name;
        std::int64_t entries, nested;
    };
    // Counts go down the whole subtree. Mail has entries 20 and 21 of its own and 40 in Lists,
    // hence 3 entries and 1 nested group; the bin has entry 30 and the group Old Stuff, hence 1
    // and 1.
    const GroupCase groups[] = {
        {2, true, "Mail", 3, 1},
        {4, true, "Lists", 1, 0},
        {3, false, "Recycle Bin", 1, 1},  // the bin itself
        {5, false, "Old Stuff", 0, 0},    // inside the bin
    };
    for (const auto& c : groups) {
        SCOPED_TRACE(c.name);
        auto pending = PendingGroupDeletion::make(sessionUuid(c.group), *session);
        ASSERT_TRUE(pending);
        // Comparing whole values checks id, name, both counts and the flag together.
        EXPECT_EQ(*pending, (PendingGroupDeletion{sessionUuid(c.group), c.name, c.entries, c.nested, c.toBin}));
    }
    // A group that is not in the tree gives an empty result, so callers must test it before use.
    // The entry version below returns a plain value.
    EXPECT_FALSE(PendingGroupDeletion::make(sessionUuid(77), *session));

    EXPECT_TRUE(PendingEntryDeletion::make(sessionUuid(20), *session).sendToRecycleBin);
    EXPECT_FALSE(PendingEntryDeletion::make(sessionUuid(30), *session).sendToRecycleBin);
}

TEST_F(PendingActionsTest, ConfirmAppliesTheDeletionThenSaves) {
    PendingDeletion::entry(PendingEntryDeletion::make(sessionUuid(20), *session)).confirm(*session);
    // Looked at before the queues run: the edit is made in memory at once, and the save follows.
    EXPECT_EQ(parentOf(sessionUuid(20)), sessionUuid(3));
    harness.runAll();
    EXPECT_EQ(writes, 1);
    // After the save the session may have no draft or one without unsaved changes; both count as
    // saved.
    EXPECT_FALSE(session->draft() && session->draft()->hasUnsavedChanges());
    EXPECT_FALSE(session->saveError());

    // For good from inside the bin.
    PendingDeletion::entry(PendingEntryDeletion::make(sessionUuid(30), *session)).confirm(*session);
    // Entry 30 already lies in the bin, so its flag is false and confirming removes it from the
    // tree.
    EXPECT_EQ(session->entry(sessionUuid(30)), nullptr);
    harness.runAll();
    EXPECT_EQ(writes, 2);

    auto group = PendingGroupDeletion::make(sessionUuid(4), *session);
    PendingDeletion::group(*group).confirm(*session);
    // The set covers groups nested in the bin, so Lists is found there after its move.
    EXPECT_TRUE(session->recycleBinGroupIDs().contains(sessionUuid(4)));
    harness.runAll();
    EXPECT_EQ(writes, 3);
}

TEST_F(PendingActionsTest, ARefusedEditStartsNoSaveAndAFailedSaveIsReported) {
    // An earlier unsaved edit: a save started after the refusal would write it.
    session->createGroup("Pending", sessionUuid(2));

    // The recycle bin cannot be deleted, nor moved.
    PendingDeletion::group(*PendingGroupDeletion::make(sessionUuid(3), *session)).confirm(*session);
    harness.runAll();
    // Zero, although the group created above is still unsaved: the refused deletion must not queue
    // a save at all.
    EXPECT_EQ(writes, 0);
    ASSERT_TRUE(session->saveError());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::unknown);
    EXPECT_FALSE(session->saveError()->message().empty());

    // Cleared so that the error seen next can come only from the refused move.
    session->setSaveError(std::nullopt);
    PendingMove::group(sessionUuid(3)).perform(sessionUuid(2), *session);
    harness.runAll();
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(session->saveError());

    // The edit applies, the save fails.
    session->setSaveError(std::nullopt);
    saveFails = true;
    // Written out by hand rather than made from the session; entry 10 lies in the root, so the
    // flag is true.
    PendingDeletion::entry({sessionUuid(10), true}).confirm(*session);
    // The edit is in place before its save is even tried.
    EXPECT_EQ(parentOf(sessionUuid(10)), sessionUuid(3));
    harness.runAll();
    EXPECT_EQ(writes, 1);
    ASSERT_TRUE(session->saveError());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::databaseLocationUnavailable);

    session->setSaveError(std::nullopt);
    // Saves still fail here, so a move is seen to report its error in the same way as a deletion.
    PendingMove::entry(sessionUuid(21)).perform(sessionUuid(4), *session);
    EXPECT_EQ(parentOf(sessionUuid(21)), sessionUuid(4));
    harness.runAll();
    EXPECT_EQ(writes, 2);
    ASSERT_TRUE(session->saveError());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::databaseLocationUnavailable);
}

TEST_F(PendingActionsTest, MovesOfferTheSessionsDestinationsAndSave) {
    // Reduces the options to their ids but keeps their order, which the comparisons below check as
    // well.
    auto ids = [](const std::vector<DatabaseViewModel::MoveDestinationOption>& options) {
        std::vector<Uuid> out;
        for (const auto& option : options) out.push_back(option.id);
        return out;
    };
    // A group is offered neither itself nor what lies below it; nothing in the bin is offered.
    EXPECT_EQ(ids(PendingMove::group(sessionUuid(2)).destinations(*session)), std::vector<Uuid>{sessionUuid(1)});
    // Entry 40 lies in Lists (4), and that group is offered all the same, so the current parent is
    // not left out. The order follows the tree: root, Mail, Lists.
    EXPECT_EQ(ids(PendingMove::entry(sessionUuid(40)).destinations(*session)),
              (std::vector<Uuid>{sessionUuid(1), sessionUuid(2), sessionUuid(4)}));

    PendingMove::group(sessionUuid(4)).perform(sessionUuid(1), *session);
    // The root began with Mail and the bin; Lists makes three.
    EXPECT_EQ(session->group(sessionUuid(1))->groups.size(), 3u);
    harness.runAll();
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(session->saveError());
}

TEST_F(PendingActionsTest, TheConfirmationAlertDeletesOnlyThroughItsDestructiveButton) {
    auto deletion = PendingDeletion::entry(PendingEntryDeletion::make(sessionUuid(20), *session));
    // Takes the shared pointer where confirm() takes a reference, since the buttons are pressed
    // some time after the alert was built.
    auto alert = deletion.alert(session);
    EXPECT_EQ(alert.title, "Delete Entry?");
    EXPECT_EQ(alert.message, "The entry will be moved to the recycle bin.");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title, "Delete");
    EXPECT_EQ(alert.buttons[0].role, ui::AlertButton::Role::destructive);
    // The destructive button is not the default one.
    EXPECT_FALSE(alert.buttons[0].isDefault);
    EXPECT_EQ(alert.buttons[1].title, "Cancel");
    EXPECT_EQ(alert.buttons[1].role, ui::AlertButton::Role::cancel);

    // Cancel may come without an action, so it is tested before the call. Afterwards the entry
    // must still be in Mail.
    if (alert.buttons[1].action) alert.buttons[1].action();
    EXPECT_EQ(parentOf(sessionUuid(20)), sessionUuid(2));
    alert.buttons[0].action();
    EXPECT_EQ(parentOf(sessionUuid(20)), sessionUuid(3));
    harness.runAll();
    // One write for two presses: Cancel queued none.
    EXPECT_EQ(writes, 1);
}

TEST_F(PendingActionsTest, TheSaveOutlivingTheSessionDoesNothing) {
    saveFails = true;
    PendingDeletion::entry({sessionUuid(20), true}).confirm(*session);
    // Drops the fixture's hold on the session while the save is still queued. The save runs
    // nonetheless, hence the one write.
    session.reset();
    harness.runAll();  // the failed save finds no session to report to
    EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace tessaly
