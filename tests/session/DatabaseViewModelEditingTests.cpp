#include <gtest/gtest.h>

#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

class DatabaseViewModelEditingTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();

    void SetUp() override { SessionHarness::installByHand(*session); }

    std::size_t pendingEdits() const { return session->draft() ? session->draft()->pendingEdits().size() : 0; }

    static GroupDraftPayload groupPayload(const KPGroup& group) {
        GroupDraftPayload payload;
        payload.name = group.name;
        payload.iconID = group.iconID;
        payload.notes = group.notes;
        payload.tags = group.tags;
        return payload;
    }
};

TEST_F(DatabaseViewModelEditingTest, AListOfEditsAppliesWhollyOrNotAtAllWithOneRebuild) {
    auto revision = session->contentRevision();
    session->applyEdit({});
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->contentRevision(), revision);

    EXPECT_THROW(session->applyEdit({EntryEdit::createGroup(sessionUuid(2), "Inbox"),
                                     EntryEdit::deleteEntry(sessionUuid(77), true)}),
                 DatabaseDraft::DraftError);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->contentRevision(), revision);

    session->applyEdit({EntryEdit::createGroup(sessionUuid(2), "Inbox"), EntryEdit::createGroup(sessionUuid(2), "Sent")});
    EXPECT_EQ(session->contentRevision(), revision + 1);
    EXPECT_EQ(pendingEdits(), 2u);
    EXPECT_EQ(session->group(sessionUuid(2))->groups.size(), 2u);
    // The edit counts as activity.
    EXPECT_TRUE(session->hasInactivityTimer());

    // A second failing list leaves the first draft exactly as it was.
    auto before = session->draft();
    EXPECT_THROW(session->applyEdit({EntryEdit::createGroup(sessionUuid(2), "Inbox")}), DatabaseDraft::DraftError);
    EXPECT_EQ(session->draft(), before);
}

TEST_F(DatabaseViewModelEditingTest, EditingALockedSessionIsRefused) {
    session->lock(false);
    try {
        session->applyEdit({EntryEdit::createGroup(sessionUuid(2), "Inbox")});
        FAIL();
    } catch (const SaveError& error) {
        EXPECT_EQ(error.code(), SaveErrorCode::saveContextUnavailable);
    }
}

TEST_F(DatabaseViewModelEditingTest, CreatedEntriesAndGroups) {
    EntryDraftPayload payload;
    payload.title = "Phone";
    auto id = session->saveEntryDraft(payload, sessionUuid(2));
    ASSERT_TRUE(id);
    EXPECT_EQ(session->entry(*id)->title, "Phone");
    EXPECT_THROW(session->saveEntryDraft(payload, sessionUuid(77)), DatabaseDraft::DraftError);

    auto revision = session->contentRevision();
    session->createGroup(" \n ", sessionUuid(2));
    EXPECT_EQ(session->contentRevision(), revision);
    session->createGroup("  Inbox \n", sessionUuid(2));
    EXPECT_EQ(session->group(sessionUuid(2))->groups.front()->name, "Inbox");
}

TEST_F(DatabaseViewModelEditingTest, DeletionRepairsTheSelection) {
    session->setSelectedEntryID(sessionUuid(10));
    session->deleteEntry(sessionUuid(10), true);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
    EXPECT_NE(session->entry(sessionUuid(10)), nullptr);  // in the bin

    session->setSelectedGroupID(sessionUuid(2));
    session->setSelectedEntryID(sessionUuid(20));
    session->deleteGroup(sessionUuid(2), true);
    EXPECT_EQ(session->selectedGroupID(), session->topLevelGroupID());
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
}

TEST_F(DatabaseViewModelEditingTest, PointlessMovesApplyNothing) {
    session->moveEntry(sessionUuid(20), sessionUuid(2));
    session->moveEntry(sessionUuid(77), sessionUuid(2));
    session->moveGroup(sessionUuid(2), sessionUuid(1));
    session->moveGroup(sessionUuid(2), sessionUuid(2));
    EXPECT_EQ(session->draft(), nullptr);

    session->createGroup("Inbox", sessionUuid(2));
    auto inbox = session->group(sessionUuid(2))->groups.front()->id;
    EXPECT_THROW(session->moveGroup(sessionUuid(2), inbox), DatabaseDraft::DraftError);
    session->moveEntry(sessionUuid(20), inbox);
    EXPECT_EQ(session->group(inbox)->entries.front().id, sessionUuid(20));
}

TEST_F(DatabaseViewModelEditingTest, IconNumbers) {
    struct Case {
        const char* name;
        std::int64_t iconID;
        bool applies;
    };
    for (const auto& c : {Case{"too high", 69, false}, Case{"negative", -1, false}, Case{"unchanged", 0, false},
                          Case{"new", 12, true}}) {
        auto edits = pendingEdits();
        session->setGroupIcon(c.iconID, sessionUuid(2));
        EXPECT_EQ(pendingEdits() - edits, c.applies ? 1u : 0u) << c.name;
    }
    session->setEntryIcon(EntryIconSelection::custom(sessionUuid(60)), sessionUuid(20));
    session->setEntryIcon(EntryIconSelection::standard(70), sessionUuid(20));
    EXPECT_EQ(pendingEdits(), 1u);
}

// A number another program stored outside the table comes back unchanged from the editor.
TEST_F(DatabaseViewModelEditingTest, GroupEditKeepsAForeignIconNumber) {
    auto tree = sessionTree();
    tree->groups.front()->iconID = 200;
    SessionHarness::installByHand(*session, tree);

    auto payload = groupPayload(*session->group(sessionUuid(2)));
    payload.name = "Post";
    GroupAutoTypePayload autoType;
    autoType.enabled = InheritableBoolPayload::disabled;
    auto revision = session->contentRevision();
    session->updateGroup(sessionUuid(2), payload, autoType);
    EXPECT_EQ(session->group(sessionUuid(2))->name, "Post");
    EXPECT_EQ(session->group(sessionUuid(2))->iconID, 200);
    EXPECT_EQ(session->contentRevision(), revision + 1);
    EXPECT_EQ(pendingEdits(), 2u);

    // A new number outside the table is still refused, as is a blank name.
    payload.iconID = 300;
    session->updateGroup(sessionUuid(2), payload);
    payload.iconID = 200;
    payload.name = "  ";
    session->updateGroup(sessionUuid(2), payload);
    EXPECT_EQ(pendingEdits(), 2u);
}

// An edit arriving after the session locked (a late view callback) finds nothing to edit.
TEST_F(DatabaseViewModelEditingTest, LockBetweenEditsDropsTheDraft) {
    session->createGroup("Inbox", sessionUuid(2));
    ASSERT_NE(session->draft(), nullptr);
    session->requestLock(false);
    EXPECT_EQ(session->pendingLockRequest()->reason, DatabaseViewModel::PendingLockRequest::Reason::draft);
    session->lock(false);
    EXPECT_EQ(session->draft(), nullptr);
    session->moveEntry(sessionUuid(20), sessionUuid(1));  // target gone: quietly nothing
    EXPECT_EQ(session->draft(), nullptr);
}

}  // namespace
}  // namespace tessaly::testing
