/*
 * Checks how a session behaves in memory: its setters and their notifications, selection, lookups,
 * indexes, draft edits and command requests. Apart from the tests of the initial status and of the
 * sort settings, each one installs the small tree by hand. No database file is opened and no queue
 * is drained, so what is checked has happened by the time the call returns. A NotificationLog is
 * attached after the setup, which keeps the setup's own announcements out of the counts.
 */
#include <gtest/gtest.h>

#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {
namespace {

using State = DatabaseViewModel::State;
using SortOrder = DatabaseViewModel::SortOrder;

// GoogleTest builds a new fixture object for each test, so settings, folders and queues start
// fresh every time.
class DatabaseViewModelTest : public ::testing::Test {
protected:
    SessionHarness harness;
};

TEST_F(DatabaseViewModelTest, StartsLockedWithTheStatusOfItsSource) {
    auto local = harness.make();
    EXPECT_EQ(local->state(), State::locked());
    EXPECT_EQ(local->unlockStatusMessage(), "Decrypting your database securely...");
    EXPECT_EQ(local->currentRootGroup(), nullptr);
    EXPECT_EQ(local->topLevelGroupID(), std::nullopt);

    struct Case {
        std::string provider;
        std::string text;
    };
    // The second provider has no text of its own and shows the fallback wording for an unknown
    // cloud.
    for (const auto& c : std::vector<Case>{{"webdav", "Syncing with WebDAV..."}, {"gopher", "Syncing with cloud..."}}) {
        auto reference = localReference();
        CloudSyncMetadata cloud;
        cloud.provider = c.provider;
        reference.source = DatabaseSource::cloudSource(cloud);
        EXPECT_EQ(harness.make(reference)->unlockStatusMessage(), c.text) << c.provider;
    }
    // The banner knows no local wording: even a local reference gets the cloud fallback, unlike
    // unlockStatusMessage above.
    EXPECT_EQ(DatabaseViewModel::syncingBannerText(localReference()), "Syncing with cloud...");
}

TEST_F(DatabaseViewModelTest, SortSettingsAreReadAtCreationAndStoredOnEverySet) {
    // With an empty settings store the order is by title, ascending.
    EXPECT_EQ(harness.make()->sortOrder(), SortOrder::title);
    EXPECT_TRUE(harness.make()->sortAscending());

    harness.defaults->set("Tessaly.sortOrder", "Date Modified");
    harness.defaults->set("Tessaly.sortAscending", false);
    auto session = harness.make();
    EXPECT_EQ(session->sortOrder(), SortOrder::modifiedDate);
    EXPECT_FALSE(session->sortAscending());

    // This name matches no sort order, so a new session falls back to title. The session made
    // earlier keeps modifiedDate, since settings are read at creation; that is why setting
    // modifiedDate again below announces nothing.
    harness.defaults->set("Tessaly.sortOrder", "Colour");
    EXPECT_EQ(harness.make()->sortOrder(), SortOrder::title);

    // The same value again still writes the setting (someone may have removed it meanwhile).
    harness.defaults->remove("Tessaly.sortOrder");
    NotificationLog log(session->registrar());
    session->setSortOrder(SortOrder::modifiedDate);
    EXPECT_EQ(log.count("sortOrder"), 0);
    EXPECT_EQ(harness.defaults->string("Tessaly.sortOrder"), "Date Modified");
    session->setSortOrder(SortOrder::createdDate);
    EXPECT_EQ(log.count("sortOrder"), 1);
    EXPECT_EQ(harness.defaults->string("Tessaly.sortOrder"), "Date Created");
}

TEST_F(DatabaseViewModelTest, SettersNotifyOnlyOnChangeExceptTheAlwaysNewOnes) {
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    NotificationLog log(session->registrar());

    // These three calls assign the value that is already there, so the properties themselves are
    // not announced.
    session->setFailedAttempts(0);
    session->setState(State::unlocked());
    session->setRootGroup(session->rootGroup());
    EXPECT_EQ(log.count("failedAttempts"), 0);
    EXPECT_EQ(log.count("state"), 0);
    EXPECT_EQ(log.count("rootGroup"), 0);
    // Assigning the tree again still rebuilds.
    EXPECT_EQ(log.count("contentRevision"), 1);

    // These three properties are announced on every set, without a comparison: assigning null
    // twice to the pool counts two.
    session->setBinaryPool(nullptr);
    session->setBinaryPool(nullptr);
    session->setSelectionToRestore(std::nullopt);
    session->setDraft(nullptr);
    EXPECT_EQ(log.count("binaryPool"), 2);
    EXPECT_EQ(log.count("selectionToRestore"), 1);
    EXPECT_EQ(log.count("draft"), 1);

    // The same search text is not announced but counts as activity.
    session->setSearchText("x");
    // With the thirty second timeout the first set puts the deadline at t+30. Twenty seconds later
    // the same text is set again and the deadline becomes t+50; had the repeated text been ignored
    // altogether, it would still stand at t+30.
    harness.clock.advance(20);
    log.clear();
    session->setSearchText("x");
    EXPECT_EQ(log.count("searchText"), 0);
    EXPECT_EQ(session->inactivityDeadline()->secondsSinceReferenceDate, harness.clock.now().secondsSinceReferenceDate + 30);
}

TEST_F(DatabaseViewModelTest, SelectionRules) {
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    auto mail = sessionUuid(2);
    auto work = sessionUuid(20);

    // A changed group clears the entry, even one inside the new group.
    session->setSelectedEntryID(work);
    session->setSelectedGroupID(mail);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);

    // The same group again keeps the entry.
    session->setSelectedEntryID(work);
    session->setSelectedGroupID(mail);
    EXPECT_EQ(session->selectedEntryID(), work);

    // A tag clears group and entry.
    session->setSelectedTag("bank");
    EXPECT_EQ(session->selectedGroupID(), std::nullopt);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
    EXPECT_EQ(session->selectedTag(), "bank");

    // Selecting a group clears the tag; clearing the group keeps the tag cleared and drops the entry.
    session->setSelectedGroupID(mail);
    EXPECT_EQ(session->selectedTag(), std::nullopt);
    session->setSelectedTag("bank");
    session->setSelectedEntryID(work);
    // Leaving a tag drops the entry chosen under it, just as entering one does. The group stays
    // empty because setting the tag had already cleared it, and nothing brings the earlier group
    // back.
    session->setSelectedTag(std::nullopt);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
    EXPECT_EQ(session->selectedGroupID(), std::nullopt);
}

TEST_F(DatabaseViewModelTest, LookupsFollowTheDraftAndProtectTopLevelAndBin) {
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    EXPECT_EQ(session->topLevelGroupID(), sessionUuid(1));
    EXPECT_EQ(session->entry(sessionUuid(30))->title, "Old");
    EXPECT_EQ(session->group(sessionUuid(2))->name, "Mail");
    // An unknown id gives a null pointer, so callers have to check before they dereference.
    EXPECT_EQ(session->entry(sessionUuid(77)), nullptr);
    EXPECT_TRUE(session->isProtectedGroup(sessionUuid(1)));
    EXPECT_TRUE(session->isProtectedGroup(sessionUuid(3)));
    EXPECT_FALSE(session->isProtectedGroup(sessionUuid(2)));

    // Mail has no subgroups in the installed tree, so the one found below can come from the draft
    // alone.
    auto draft = std::make_shared<const DatabaseDraft>(
        DatabaseDraft(*session->rootGroup(), *session->unlockedMeta(), *session->sessionKey())
            .applying(EntryEdit::createGroup(sessionUuid(2), "Inbox")));
    // Setting a draft has to raise the revision, because entry() and group() answer from the
    // draft's tree from then on.
    auto revision = session->contentRevision();
    session->setDraft(draft);
    EXPECT_GT(session->contentRevision(), revision);
    const KPGroup* mail = session->group(sessionUuid(2));
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->groups.size(), 1u);
    // Each read of the draft's tree is a copy of its own: changing it, down to a nested
    // group, leaves the session's tree alone.
    auto tree = session->currentRootGroup();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->recycleBinUUID, sessionUuid(3));
    for (auto& group : tree->groups) {
        group->name = "Changed";
        group->groups.clear();
    }
    EXPECT_EQ(session->group(sessionUuid(2))->name, "Mail");
    EXPECT_EQ(session->group(sessionUuid(2))->groups.size(), 1u);
    // A fresh read after the changes above shows that they reached neither the draft nor a copy
    // kept for later reads.
    auto again = session->currentRootGroup();
    ASSERT_FALSE(again->groups.empty());
    for (const auto& group : again->groups) EXPECT_NE(group->name, "Changed");
}

TEST_F(DatabaseViewModelTest, IndexesPointIntoTheDraftAndNotifyOnlyChangedTables) {
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    EXPECT_EQ(session->recycleBinEntryIDs(), (IdSet{sessionUuid(30)}));
    EXPECT_TRUE(session->recycleBinGroupIDs().empty());  // the bin itself is not listed
    // The count takes in nested groups and the bin: Bank, Work, Home and Old make 4.
    EXPECT_EQ(session->entryCount(sessionUuid(1)), 4);
    EXPECT_TRUE(session->isProtectedGroup(sessionUuid(77)) == false);

    session->setSearchText("o");  // Work, Home; Old lies in the bin
    std::vector<Uuid> found;
    // Work (20) comes before Home (21): results keep the order of the tree, although the session's
    // default sort order is by title.
    for (const KPEntry* e : session->searchResults()) found.push_back(e->id);
    EXPECT_EQ(found, (std::vector<Uuid>{sessionUuid(20), sessionUuid(21)}));

    NotificationLog log(session->registrar());
    // Assigning the same tree rebuilds the tables, but a table that comes out equal is not
    // announced. The revision still is, once.
    session->setRootGroup(session->rootGroup());
    for (const char* table : {"entryIndex", "groupIndex", "searchableEntryText", "tagEntryIDs", "searchResults"})
        EXPECT_EQ(log.count(table), 0) << table;
    EXPECT_EQ(log.count("contentRevision"), 1);

    // An edit shows at once, through the draft's own tree: untouched groups are not copied.
    const KPEntry* bank = session->entry(sessionUuid(10));
    auto renamed = session->makeDraft().applying(EntryEdit::createGroup(sessionUuid(2), "Outbox"));
    session->setDraft(std::make_shared<const DatabaseDraft>(std::move(renamed)));
    // Compares addresses, not values: groups[1] is the Recycle Bin and its first entry is Old, so
    // the index has to point into the draft's own storage.
    EXPECT_EQ(session->entry(sessionUuid(30)), &session->draft()->currentRootGroupStorage()->groups[1]->entries[0]);
    // The group holding it was copied; its entries are shared, not copied.
    EXPECT_EQ(session->entry(sessionUuid(10)), bank);
    // A new empty group adds a row to the group table, while no entry was added, changed or moved,
    // so the entry tables stay quiet.
    EXPECT_EQ(log.count("entryIndex"), 0);
    EXPECT_EQ(log.count("groupIndex"), 1);
    EXPECT_EQ(log.count("entryFolderPaths"), 0);
    EXPECT_EQ(session->searchResults().size(), 2u);  // rerun with the same text

    // Text made of spaces and line breaks counts as no search: the result is empty rather than a
    // match on everything.
    session->setSearchText(" \n ");
    EXPECT_TRUE(session->isSearchTextBlank());
    EXPECT_TRUE(session->searchResults().empty());
}

TEST_F(DatabaseViewModelTest, RebuildRepairsTheSelectionAndLockEmptiesEverything) {
    auto session = harness.make();
    auto tree = sessionTree();
    // Only Work (20) carries this tag, so deleting that entry below leaves the tag without
    // entries.
    tree->groups[0]->entries[0].tags = {"work"};
    SessionHarness::installByHand(*session, tree);
    // With nothing selected, the rebuild selects the top-level group.
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(1));

    session->setSelectedTag("work");
    session->setSelectedEntryID(sessionUuid(20));
    session->applyEdit({EntryEdit::deleteEntry(sessionUuid(20), false)});
    // The tag lost its last entry: cleared, and with no group the top level is selected.
    EXPECT_EQ(session->selectedTag(), std::nullopt);
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(1));

    session->setSelectedGroupID(sessionUuid(2));
    // Here the selected group itself disappears, and the rebuild falls back to the top-level group
    // again.
    session->applyEdit({EntryEdit::deleteGroup(sessionUuid(2), false)});
    EXPECT_EQ(session->selectedGroupID(), sessionUuid(1));

    // Finds the entry titled "Bank", so case does not matter. The search has a result at this
    // point, which lets the check after the lock show that it was emptied.
    session->setSearchText("bank");
    ASSERT_EQ(session->searchResults().size(), 1u);
    // Emptying the session counts as new content: the revision goes on rising and does not start
    // over, so a reader comparing revisions notices the lock too.
    auto revision = session->contentRevision();
    session->lock(true);
    EXPECT_GT(session->contentRevision(), revision);
    EXPECT_TRUE(session->entryIndex().empty());
    EXPECT_TRUE(session->groupEntryCounts().empty());
    EXPECT_TRUE(session->usernamesByUse().empty());
    EXPECT_TRUE(session->searchResults().empty());
    EXPECT_EQ(session->selectedGroupID(), std::nullopt);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
}

TEST_F(DatabaseViewModelTest, CommandRequestsNeedAWritableSession) {
    auto session = harness.make();
    // The session is still locked: the requests are dropped, not kept for later, so the counters
    // start from 0 after the install below.
    session->requestNewEntry();
    session->focusSearchField();
    EXPECT_EQ(session->newEntryRequestID(), 0);
    EXPECT_EQ(session->searchFocusRequestID(), 0);

    SessionHarness::installByHand(*session);
    session->requestNewEntry();
    session->requestNewGroup();
    EXPECT_EQ(session->newEntryRequestID(), 1);
    EXPECT_EQ(session->newGroupRequestID(), 1);

    // A KDBX 3.1 database is open but not writable, so the counter stays where it was.
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    session->requestNewEntry();
    EXPECT_EQ(session->newEntryRequestID(), 1);
    // Back to KDBX 4, so that the read-only reference is the one thing left to block the next
    // request.
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
    auto readOnly = session->databaseReference();
    readOnly.isReadOnly = true;
    session->setDatabaseReference(readOnly);
    session->requestNewGroup();
    EXPECT_EQ(session->newGroupRequestID(), 1);

    session->setSearchText("bank");
    // Searching needs an open database, not a writable one: the reference is still read-only here.
    // focusSearchField keeps the text while requestSearchFocus empties it, and both raise the same
    // counter, which therefore ends at 2.
    session->focusSearchField();
    EXPECT_EQ(session->searchText(), "bank");
    session->requestSearchFocus();
    EXPECT_EQ(session->searchText(), "");
    EXPECT_EQ(session->searchFocusRequestID(), 2);
}

TEST_F(DatabaseViewModelTest, DeletionTargetPrefersTheEntryAndSkipsProtectedGroups) {
    auto session = harness.make();
    SessionHarness::installByHand(*session);
    using Target = DatabaseViewModel::SelectionDeletionTarget;
    using Kind = Target::Kind;

    // The bin is protected and no entry is selected, so there is no target. The request is then
    // dropped and its counter stays at 0.
    session->setSelectedGroupID(sessionUuid(3));
    EXPECT_EQ(session->selectionDeletionTarget(), std::nullopt);
    session->requestDeleteSelection();
    EXPECT_EQ(session->deleteSelectionRequestID(), 0);

    session->setSelectedGroupID(sessionUuid(2));
    EXPECT_EQ(session->selectionDeletionTarget(), Target::group(sessionUuid(2)));
    // Group and entry are now both selected, and the entry wins.
    session->setSelectedEntryID(sessionUuid(20));
    EXPECT_EQ(session->selectionDeletionTarget(), Target::entry(sessionUuid(20)));
    EXPECT_TRUE(session->canEditSelectedEntry());
    // A stale entry falls through to the group.
    session->setSelectedEntryID(sessionUuid(88));
    EXPECT_EQ(session->selectionDeletionTarget()->kind, Kind::group);
    EXPECT_FALSE(session->canEditSelectedEntry());
}

}  // namespace
}  // namespace tessaly::testing
