/*
 * Checks how edits made through a session reach its draft and which ones are turned away. After an
 * edit, group() and entry() answer from the draft, while rootGroup() still gives the tree as
 * opened. Tests note contentRevision or the pending edit count before a call and compare
 * afterwards, which tells one rebuild from several and an edit from a refusal. A refusal is a
 * DraftError, a SaveError when the session cannot be edited, or a call that quietly changes
 * nothing.
 */
#include <gtest/gtest.h>

#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

class DatabaseViewModelEditingTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Built from harness, so harness must stay declared above it: members are initialised in
    // declaration order and destroyed in reverse.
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
    // An empty list must not even create a draft, since a draft counts as unsaved work and would
    // turn a lock into a pending request.
    session->applyEdit({});
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->contentRevision(), revision);

    // Creating the group is valid by itself, but the unknown entry after it fails the whole list.
    // A draft left behind here would hold half of it.
    EXPECT_THROW(session->applyEdit({EntryEdit::createGroup(sessionUuid(2), "Inbox"),
                                     EntryEdit::deleteEntry(sessionUuid(77), true)}),
                 DatabaseDraft::DraftError);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->contentRevision(), revision);

    session->applyEdit({EntryEdit::createGroup(sessionUuid(2), "Inbox"), EntryEdit::createGroup(sessionUuid(2), "Sent")});
    // The first edit copies the path it changes and shares the rest of the opened tree.
    EXPECT_EQ(session->group(sessionUuid(3)), session->rootGroup()->groups[1].get());
    // Group 2 under rootGroup() still has no subgroups, while the copy that group() finds has both
    // new ones.
    EXPECT_NE(session->group(sessionUuid(2)), session->rootGroup()->groups[0].get());
    EXPECT_EQ(session->rootGroup()->groups[0]->groups.size(), 0u);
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
        // With no tree open the refusal is a SaveError, not the DraftError a bad edit gives, so a
        // caller has to reckon with both types.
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
    // Nothing is left of this name after trimming, so no edit is made and nothing is thrown.
    // updateGroup differs: it reports a blank name as emptyGroupName.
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
    // In turn: the entry is already in that group, the entry is unknown, the group already sits
    // under that parent, and the group is its own target.
    session->moveEntry(sessionUuid(20), sessionUuid(2));
    session->moveEntry(sessionUuid(77), sessionUuid(2));
    session->moveGroup(sessionUuid(2), sessionUuid(1));
    session->moveGroup(sessionUuid(2), sessionUuid(2));
    EXPECT_EQ(session->draft(), nullptr);

    session->createGroup("Inbox", sessionUuid(2));
    // Keeps the id and not the group pointer, because a further edit can replace the groups along
    // the path it changes.
    auto inbox = session->group(sessionUuid(2))->groups.front()->id;
    // A group moved into its own subgroup would be cut off from the root together with it, so this
    // is an error and not a quiet no-op like the moves above.
    EXPECT_THROW(session->moveGroup(sessionUuid(2), inbox), DatabaseDraft::DraftError);
    session->moveEntry(sessionUuid(20), inbox);
    EXPECT_EQ(session->group(inbox)->entries.front().id, sessionUuid(20));
}

TEST_F(DatabaseViewModelEditingTest, DropsMoveWhatCanMoveInOneStep) {
    session->createGroup("Attic", sessionUuid(1));
    const Uuid attic = session->group(sessionUuid(1))->groups.back()->id;
    session->deleteGroup(attic, true);  // now inside the bin
    ASSERT_TRUE(session->recycleBinGroupIDs().contains(attic));
    for (const Uuid& target : {sessionUuid(3), attic, sessionUuid(77)}) EXPECT_FALSE(session->canDropEntry(target));
    EXPECT_TRUE(session->canDropEntry(sessionUuid(2)));

    // Duplicates, unknown ids, entries in the bin and entries already there are left out.
    const auto edits = pendingEdits();
    const auto revision = session->contentRevision();
    // Of the ids given, two move: 20, whose repeat is dropped, and 21. Entry 10 is already in
    // group 1, 30 lies in the bin and 77 does not exist. So the pending count rises by 2 and the
    // revision by 1.
    EXPECT_TRUE(session->dropEntries({sessionUuid(20), sessionUuid(20), sessionUuid(10), sessionUuid(30), sessionUuid(77),
                                      sessionUuid(21)},
                                     sessionUuid(1)));
    EXPECT_EQ(pendingEdits(), edits + 2);
    EXPECT_EQ(session->contentRevision(), revision + 1);
    EXPECT_EQ(session->parentGroupID(sessionUuid(21)), sessionUuid(1));
    EXPECT_FALSE(session->dropEntries({sessionUuid(20), sessionUuid(10)}, sessionUuid(1)));
    EXPECT_FALSE(session->dropEntries({sessionUuid(20)}, sessionUuid(3)));

    // Each pass isolates one reason: first a read-only reference with the format left as
    // installed, then a writable reference with format 3.1. Either one alone has to block the
    // edits.
    for (bool kdbx3 : {false, true}) {
        SessionHarness other;
        auto reference = localReference();
        reference.isReadOnly = !kdbx3;
        auto readOnly = other.make(reference);
        SessionHarness::installByHand(*readOnly);
        if (kdbx3) readOnly->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        EXPECT_FALSE(readOnly->canDropEntry(sessionUuid(2))) << kdbx3;
        EXPECT_FALSE(readOnly->dropEntries({sessionUuid(10)}, sessionUuid(2))) << kdbx3;
        EXPECT_THROW(readOnly->mergeEntries(sessionUuid(20), sessionUuid(21)), SaveError) << kdbx3;
        EXPECT_EQ(readOnly->draft(), nullptr);
    }
}

TEST_F(DatabaseViewModelEditingTest, MergeSendsTheSourceToTheBinOrForGood) {
    session->mergeEntries(sessionUuid(20), sessionUuid(20));
    EXPECT_EQ(session->draft(), nullptr);
    try {
        session->previewMerge(sessionUuid(77), sessionUuid(20));
        FAIL();
    } catch (const DatabaseDraft::DraftError& error) {
        EXPECT_EQ(error, DatabaseDraft::DraftError::entryNotFound(sessionUuid(77)));
    }
    // A missing target names the source too.
    EXPECT_THROW(session->previewMerge(sessionUuid(20), sessionUuid(77)), DatabaseDraft::DraftError);

    auto payload = EntryDraftPayload::fromEntry(*session->entry(sessionUuid(20)), *session->sessionKey());
    // The new address is itself a pending edit, so the preview below has to read the draft and not
    // the opened tree to show it.
    payload.url = "https://work.example";
    session->applyEdit({EntryEdit::updateEntry(sessionUuid(20), payload)});
    EXPECT_EQ(session->previewMerge(sessionUuid(20), sessionUuid(21)).draft.url, "https://work.example");

    session->setSelectedEntryID(sessionUuid(20));
    const auto revision = session->contentRevision();
    session->mergeEntries(sessionUuid(20), sessionUuid(21));
    EXPECT_EQ(session->contentRevision(), revision + 1);
    EXPECT_EQ(session->entry(sessionUuid(21))->url, "https://work.example");
    EXPECT_TRUE(session->recycleBinEntryIDs().contains(sessionUuid(20)));
    EXPECT_EQ(session->selectedEntryID(), sessionUuid(21));

    session->mergeEntries(sessionUuid(30), sessionUuid(10));  // already in the bin
    EXPECT_EQ(session->entry(sessionUuid(30)), nullptr);
}

TEST_F(DatabaseViewModelEditingTest, IconNumbers) {
    struct Case {
        const char* name;
        std::int64_t iconID;
        bool applies;
    };
    // Standard numbers run from 0 to 68, so 69 is the first one refused. 0 is valid, but the group
    // already has it, and setting it again adds no edit.
    for (const auto& c : {Case{"too high", 69, false}, Case{"negative", -1, false}, Case{"unchanged", 0, false},
                          Case{"new", 12, true}}) {
        auto edits = pendingEdits();
        session->setGroupIcon(c.iconID, sessionUuid(2));
        EXPECT_EQ(pendingEdits() - edits, c.applies ? 1u : 0u) << c.name;
    }
    // Neither this custom id nor the number 70 is accepted, and neither throws. The one pending
    // edit counted below is the group's icon 12 from the loop.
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
    // The group's fields and its auto-type settings are two edits in one rebuild: pending goes
    // from 0 to 2, the revision up by 1. The number 200 passes because the group already has it.
    session->updateGroup(sessionUuid(2), payload, autoType);
    EXPECT_EQ(session->group(sessionUuid(2))->name, "Post");
    EXPECT_EQ(session->group(sessionUuid(2))->iconID, 200);
    EXPECT_EQ(session->contentRevision(), revision + 1);
    EXPECT_EQ(pendingEdits(), 2u);

    // A new number outside the table is still refused, as is a blank name or a group gone
    // meanwhile, each with an error the editor shows.
    struct Refusal {
        std::int64_t iconID;
        const char* name;
        int group;
        DraftErrorCode code;
    };
    // Each row breaks one rule and keeps the rest valid. The blank name goes with 200, still the
    // group's own number at this point, and the missing group with 1, which is inside the table.
    for (const auto& refusal : {Refusal{300, "Post", 2, DraftErrorCode::invalidIcon},
                                Refusal{-1, "Post", 2, DraftErrorCode::invalidIcon},
                                Refusal{69, "Post", 2, DraftErrorCode::invalidIcon},
                                Refusal{200, "  ", 2, DraftErrorCode::emptyGroupName},
                                Refusal{1, "Post", 77, DraftErrorCode::groupNotFound}}) {
        payload.iconID = refusal.iconID;
        payload.name = refusal.name;
        try {
            session->updateGroup(sessionUuid(refusal.group), payload);
            ADD_FAILURE() << refusal.iconID << " " << refusal.name;
        } catch (const DatabaseDraft::DraftError& error) {
            EXPECT_EQ(error.code(), refusal.code) << refusal.iconID << " " << refusal.name;
        }
    }
    EXPECT_EQ(pendingEdits(), 2u);
    // A standard number is taken.
    payload.iconID = 68;
    payload.name = "Post";
    session->updateGroup(sessionUuid(2), payload);
    EXPECT_EQ(session->group(sessionUuid(2))->iconID, 68);
}

// An edit arriving after the session locked (a late view callback) finds nothing to edit.
TEST_F(DatabaseViewModelEditingTest, LockBetweenEditsDropsTheDraft) {
    session->createGroup("Inbox", sessionUuid(2));
    ASSERT_NE(session->draft(), nullptr);
    // With a draft pending this records a request instead of locking. The lock call further down
    // does not ask and drops the draft.
    session->requestLock(false);
    EXPECT_EQ(session->pendingLockRequest()->reason, DatabaseViewModel::PendingLockRequest::Reason::draft);
    session->lock(false);
    EXPECT_EQ(session->draft(), nullptr);
    session->moveEntry(sessionUuid(20), sessionUuid(1));  // target gone: quietly nothing
    EXPECT_EQ(session->draft(), nullptr);
}

// The views create at topLevelGroupID; the file's own root refuses new groups and entries
// with a typed error and the draft stays as it was.
TEST(DatabaseViewModelEditingFile, TheFilesRootTakesNoNewGroupOrEntry) {
    SessionHarness harness;
    auto session = harness.unlocked(harness.addFixture("keepassxc-made/KeepassxcImported.kdbx"), "fixture");
    ASSERT_EQ(session->state(), DatabaseViewModel::State::unlocked());
    const Uuid root = session->rootGroup()->id;
    // The two ids must differ for the checks below to mean anything: if they were equal, the last
    // creation would aim at the very root that refuses it.
    ASSERT_NE(session->topLevelGroupID(), root);
    EXPECT_THROW(session->createGroup("Beside", root), DatabaseDraft::DraftError);
    EXPECT_THROW(session->saveEntryDraft(EntryDraftPayload{}, root), DatabaseDraft::DraftError);
    EXPECT_EQ(session->draft(), nullptr);
    session->createGroup("Inside", *session->topLevelGroupID());
    EXPECT_NE(session->draft(), nullptr);
}

}  // namespace
}  // namespace tessaly::testing
