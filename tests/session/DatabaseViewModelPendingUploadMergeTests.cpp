// Merging queued AutoFill changes into the open session, over real queue files and KDBX files
// that keepassxc-cli changes as the AutoFill process and another device would.

#include <gtest/gtest.h>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;
using Queue = PendingUploadQueue;
using Change = PendingUploadMergedEntry::Change;
using Reason = PendingUploadMergeReport::FailureReason;

// The tests share one shape: the harness adds a fixture database as a local file, queueChange
// branches a changed copy off it, and cli changes the file itself, so the merge gets two sides
// that have drifted apart. Checks then compare the session, the queue and the real file.
class PendingUploadMergeTest : public ::testing::Test {
protected:
    SessionHarness harness;
    DatabaseReference reference;
    std::filesystem::path file;
    // Gives the queued markers rising creation times and the scratch files their own names. The
    // first change uses autofill-1000.kdbx and createdAt 1000, then the increment in
    // enqueueConflicted makes the next one 1001.
    double clock = 1000;

    void SetUp() override {
        if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
        reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        // The harness puts its copy of the fixture here. The tests go to this path directly when
        // they want to know what is on disk, whatever the session believes.
        file = harness.root / "user" / "KeepassxcImported.kdbx";
    }

    // "add Alpha" on the file: keepassxc-cli add -q FILE Alpha.
    static bool cli(const std::filesystem::path& path, const std::string& command) {
        // The command is split at its first space to fit the options and path in between: "add
        // Alpha" becomes "add", " -q ", the path and " Alpha". A command without a space would
        // make the second substr throw, and the tail is not quoted, so entry names here are single
        // words.
        const auto space = command.find(' ');
        return keepassxcCli("fixture\n", command.substr(0, space) + " -q " + shellQuoted(path.string()) +
                                             command.substr(space))
            .has_value();
    }

    // A change the AutoFill process saved against the file as it is now, queued as conflicted
    // with its payload copy beside the marker (none: the bytes are nowhere to be found).
    Queue::StoredMarker queueChange(const std::string& command, bool keepPayload = true) {
        // The copy is taken from the file and not from an earlier scratch copy, so two queued
        // changes are siblings: the one with Beta knows nothing of Alpha. Changing the file
        // afterwards leaves the queued bytes behind it.
        auto scratch = harness.root / ("autofill-" + std::to_string(static_cast<int>(clock)) + ".kdbx");
        std::filesystem::copy_file(file, scratch, std::filesystem::copy_options::overwrite_existing);
        EXPECT_TRUE(cli(scratch, command)) << command;
        return enqueueConflicted(storage::readWholeFile(scratch), keepPayload);
    }

    Queue::StoredMarker enqueueConflicted(const Bytes& bytes, bool keepPayload = true) {
        Queue::Marker marker;
        marker.databaseId = reference.id;
        marker.encryptedBytesCacheURL = "databases/autofill.kdbx";
        // This is the digest of the queued bytes themselves, not of the file they branched from.
        // Nothing here creates the cache file named above, so the bytes have to come from the
        // preserved payload.
        marker.openTimeSHA512 = crypto::sha512<Bytes>(bytes);
        marker.createdAt = Date{clock++};
        marker.isConflicted = true;
        auto stored = Queue::enqueue(marker, false);
        // The payload is kept under the stored marker, so the marker has to be queued first.
        if (keepPayload) Queue::preservePayload(bytes, stored);
        return stored;
    }

    // Keeps the order in which the queue hands out its markers. Tests compare whole vectors, so a
    // leftover, a missing marker or a changed order shows up.
    std::vector<Uuid> queued() const {
        std::vector<Uuid> ids;
        for (const auto& stored : Queue::markers(reference.id)) ids.push_back(stored.id);
        return ids;
    }

    // A file that does not open yields a text holding none of the titles looked for, so a search
    // for a title fails and prints the cause.
    std::string listing() const {
        return keepassxcCli("fixture\n", "ls -q -R " + shellQuoted(file.string())).value_or("(does not open)");
    }

    Bytes diskDigest() const { return crypto::sha512<Bytes>(storage::readWholeFile(file)); }

    // By the time this returns, the work that follows an unlock has run as well, a merge of queued
    // changes included. Tests that must stop halfway use unlockUntil instead.
    std::shared_ptr<DatabaseViewModel> unlocked() {
        auto session = harness.unlocked(reference, "fixture");
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        return session;
    }

    // One round trip: background jobs run first, then their results are delivered on the main
    // queue. Jobs that those results start stay pending until the next step, which gives the tests
    // a place to interfere.
    void step() {
        harness.workers.runUntilIdle();
        harness.mainQueue.runUntilIdle();
    }

    // Unlocks with the queues stepped by hand until `reached` holds.
    std::shared_ptr<DatabaseViewModel> unlockUntil(const std::function<bool(DatabaseViewModel&)>& reached) {
        auto session = DatabaseViewModel::make(reference, harness.runtime(), harness.operations());
        // The condition is looked at between steps, so it must be a state that lasts beyond one
        // step. One that came and went inside a step would be missed and the loop would go on.
        session->unlock(SecureString("fixture"), std::nullopt);
        while (!reached(*session)) step();
        return session;
    }

    // Drops the entry ids, which keepassxc-cli chooses anew on each run, and keeps titles, changes
    // and their order.
    static std::vector<std::pair<std::string, Change>> described(const std::vector<PendingUploadMergedEntry>& entries) {
        std::vector<std::pair<std::string, Change>> out;
        for (const auto& entry : entries) out.emplace_back(entry.title, entry.change);
        return out;
    }
};

// Two queued changes and a file that moved on: one save writes all three, both markers go.
TEST_F(PendingUploadMergeTest, AfterAnUnlockEveryQueuedChangeIsMergedSavedAndDropped) {
    // Both copies start from the same file, so merging the second must not read the absence of
    // Alpha in it as a deletion.
    queueChange("add Alpha");
    queueChange("add Beta");
    // The file is changed after the queueing, so neither queued copy contains Moved and simply
    // uploading one of them would lose it.
    ASSERT_TRUE(cli(file, "add Moved"));

    auto session = unlocked();  // the merge starts on its own
    EXPECT_FALSE(session->isMergingPendingUploads());
    EXPECT_FALSE(session->isSaving());
    EXPECT_TRUE(queued().empty());
    auto disk = listing();
    for (const char* title : {"Alpha", "Beta", "Moved"}) EXPECT_NE(disk.find(title), std::string::npos) << disk;
    // The session must take over the digest of what the merge wrote. With an older digest its next
    // save would take its own result for another program's change.
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    EXPECT_EQ(session->draft(), nullptr);
    // The merged tree has to be installed in the open session too, not just written to the file.
    EXPECT_TRUE(treeHasEntry(*session->rootGroup(), "Alpha"));

    ASSERT_TRUE(session->pendingUploadMergeNotice().has_value());
    const auto* merged = session->pendingUploadMergeNotice()->ifMerged();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->message,
              "Calvento merged 2 changes saved through AutoFill with the newer copy of this database and saved the "
              "result.");
    EXPECT_EQ(described(merged->entries),
              (std::vector<std::pair<std::string, Change>>{{"Alpha", Change::added}, {"Beta", Change::added}}));

    session->lock(true);
    EXPECT_EQ(session->pendingUploadMergeNotice(), std::nullopt);
}

// A merged change, one whose bytes are gone and one queued before the key changed.
TEST_F(PendingUploadMergeTest, FailedMarkersStayAndBlockWhileTheMergedOneIsSaved) {
    // The clock gives the three changes the times 1000, 1001 and 1002, in this order.
    auto oldKey = queueChange("add Early");
    auto missing = queueChange("add Lost", false);
    auto good = queueChange("add Good");
    auto listed = DatabaseListStore::load().at(0);
    // The key change is dated 1001. The first change, at 1000, lies before it and is refused; the
    // second, at exactly 1001, is reported for its lost bytes and not for the key; the third, at
    // 1002, can be merged.
    listed.lastMasterKeyChangeAt = Date{oldKey.marker.createdAt.secondsSinceReferenceDate + 1};
    // The fixture's own reference keeps its old value, so the session has to learn of the key
    // change from the list.
    DatabaseListStore::update(listed);
    ASSERT_TRUE(cli(file, "add Moved"));

    auto session = unlocked();
    auto notice = session->pendingUploadMergeNotice();
    ASSERT_TRUE(notice.has_value());
    ASSERT_NE(notice->ifBlocked(), nullptr);
    // One of the two failed changes still has its payload, which is enough for the export to be
    // offered.
    EXPECT_TRUE(notice->ifBlocked()->canExport);
    EXPECT_EQ(notice->message(),
              "Calvento merged a change saved through AutoFill with the newer copy of this database and saved the "
              "result. This change was saved before the master key was changed and can\u2019t be merged. This change "
              "is no longer stored on this device, so it can\u2019t be merged. Export a copy to keep the change, or "
              "discard the pending upload. Calvento keeps a backup of a discarded change on this device.");
    EXPECT_EQ(queued(), (std::vector<Uuid>{oldKey.id, missing.id}));
    EXPECT_NE(listing().find("Good"), std::string::npos);
    // The merged change counts as attempted too, although its marker has left the queue.
    EXPECT_EQ(session->attemptedPendingUploadMarkerIDs(), (std::set<Uuid>{oldKey.id, missing.id, good.id}));

    // A drain reporting the same markers does not run again; a new one makes every marker count.
    session->setPendingUploadMergeNotice(std::nullopt);
    bool done = false;
    // The completion runs inside this call and no background job is queued, because both markers
    // still in the queue were attempted since the unlock.
    session->mergePendingUploadsIfNeeded(true, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(harness.workers.pendingCount(), 0u);

    // Discarding drops them, each kept as a backup.
    session->discardPendingUpload();
    harness.runAll();
    EXPECT_TRUE(queued().empty());
}

// The same outcome is shown in different places: a merge started after a drain reports in a
// banner, one that follows an unlock in a notice. A change that was already contained is worth a
// word after an unlock but not after a drain.
TEST_F(PendingUploadMergeTest, AfterADrainACleanMergeIsABannerAndAContainedChangeShowsNothing) {
    // Unlocking before anything is queued keeps the merge at unlock from taking the change away.
    auto session = unlocked();
    queueChange("add Alpha");
    ASSERT_TRUE(cli(file, "add Moved"));
    // The file moved on: the session catches up first, as the drain's reload would.
    session->reloadDiscardingDraft();
    harness.runAll();

    session->mergePendingUploadsIfNeeded(true);
    harness.runAll();
    EXPECT_EQ(session->pendingUploadMergeNotice(), std::nullopt);
    ASSERT_TRUE(session->pendingUploadMergeBanner().has_value());
    EXPECT_EQ(described(session->pendingUploadMergeBanner()->entries),
              (std::vector<std::pair<std::string, Change>>{{"Alpha", Change::added}}));
    EXPECT_TRUE(queued().empty());

    // A change the file holds already: dropped without a save, shown only after an unlock.
    session->setPendingUploadMergeBanner(std::nullopt);
    // A KDBX save draws fresh random seeds, so even rewriting the same content would change this
    // digest. An equal digest therefore shows that no save took place.
    const auto digest = diskDigest();
    auto contained = harness.root / "contained.kdbx";
    std::filesystem::copy_file(file, contained);
    // The payload is the current file byte for byte, so the merge finds nothing to add.
    const auto bytes = storage::readWholeFile(contained);
    enqueueConflicted(bytes);

    session->mergePendingUploadsIfNeeded(true);
    harness.runAll();
    EXPECT_EQ(session->pendingUploadMergeNotice(), std::nullopt);
    EXPECT_EQ(session->pendingUploadMergeBanner(), std::nullopt);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(diskDigest(), digest) << "nothing is written";

    // The earlier marker is gone, so the same bytes are queued again under a new one for the merge
    // at unlock.
    enqueueConflicted(bytes);
    session->lock(true);
    session->unlock(SecureString("fixture"), std::nullopt);
    harness.runAll();
    ASSERT_TRUE(session->pendingUploadMergeNotice().has_value());
    EXPECT_EQ(session->pendingUploadMergeNotice()->message(),
              "This database already contained the change saved through AutoFill, so nothing needed to be merged.");
}

// The user saves while the merge works: the merge steps aside and keeps its markers.
TEST_F(PendingUploadMergeTest, ASaveDuringTheMergeWinsAndTheNextStartMerges) {
    auto session = unlocked();
    auto change = queueChange("add Alpha");
    ASSERT_TRUE(cli(file, "add Moved"));
    session->reloadDiscardingDraft();
    harness.runAll();

    bool done = false;
    session->mergePendingUploadsIfNeeded(true, [&] { done = true; });
    // The flag is set inside the call, before any background job has run.
    EXPECT_TRUE(session->isMergingPendingUploads());
    harness.workers.runUntilIdle();  // payloads gathered
    harness.mainQueue.runUntilIdle();  // the merge is on its way
    // The merge works from a tree without this group, so installing its result now would lose what
    // the user typed.
    session->createGroup("Typed", *session->topLevelGroupID());
    session->save();
    harness.runAll();

    EXPECT_TRUE(done);
    EXPECT_FALSE(session->isMergingPendingUploads());
    EXPECT_EQ(session->pendingUploadMergeBanner(), std::nullopt);
    EXPECT_EQ(queued(), std::vector<Uuid>{change.id});
    // A merge that stepped aside leaves its marker unattempted. Otherwise the second call below
    // would return without doing anything until the next unlock.
    EXPECT_TRUE(session->attemptedPendingUploadMarkerIDs().empty());
    EXPECT_NE(listing().find("Typed/"), std::string::npos);
    EXPECT_EQ(listing().find("Alpha"), std::string::npos);

    session->mergePendingUploadsIfNeeded(true);
    harness.runAll();
    EXPECT_TRUE(queued().empty());
    auto disk = listing();
    EXPECT_NE(disk.find("Alpha"), std::string::npos) << disk;
    EXPECT_NE(disk.find("Typed/"), std::string::npos) << disk;
    EXPECT_TRUE(session->pendingUploadMergeBanner().has_value());
}

TEST_F(PendingUploadMergeTest, ALockDuringTheMergeDropsItsResultAndTheNextUnlockMerges) {
    auto change = queueChange("add Alpha");
    ASSERT_TRUE(cli(file, "add Moved"));
    auto session = unlockUntil([](DatabaseViewModel& s) { return s.isMergingPendingUploads(); });
    step();  // the payload is gathered and its merge is on its way
    // The job still waiting is the merge itself, so the lock falls between its start and its
    // result.
    ASSERT_EQ(harness.workers.pendingCount(), 1u);
    session->lock(true);
    // The job runs to its end against a locked session, which must neither save the result nor
    // show it.
    harness.runAll();
    EXPECT_FALSE(session->isMergingPendingUploads());
    EXPECT_EQ(queued(), std::vector<Uuid>{change.id});
    EXPECT_EQ(session->pendingUploadMergeNotice(), std::nullopt);
    EXPECT_EQ(listing().find("Alpha"), std::string::npos);

    // The marker was not used up by the interrupted attempt, so this unlock picks it up again.
    session->unlock(SecureString("fixture"), std::nullopt);
    harness.runAll();
    EXPECT_TRUE(queued().empty());
    EXPECT_NE(listing().find("Alpha"), std::string::npos);
}

// The file changes once more while the merge saves: nothing dropped, nothing installed.
TEST_F(PendingUploadMergeTest, AConflictingSaveKeepsTheMarkersAndSaysSo) {
    auto change = queueChange("add Alpha");
    ASSERT_TRUE(cli(file, "add Moved"));
    // Stops once the merged tree is handed to the save but before that job has run, so the next
    // change to the file reaches the disk ahead of the write.
    auto session = unlockUntil([](DatabaseViewModel& s) { return s.isSaving(); });
    ASSERT_TRUE(cli(file, "add Again"));
    const auto tree = session->rootGroup();
    harness.runAll();

    EXPECT_EQ(queued(), std::vector<Uuid>{change.id});
    // The root is still the one from before the save: the merged tree is installed after a
    // successful write and not earlier.
    EXPECT_EQ(session->rootGroup(), tree);
    // The user made no edit here, so the clash is reported as an error and not as a save conflict
    // to be resolved.
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    ASSERT_TRUE(session->saveError().has_value());
    EXPECT_EQ(session->saveError()->message(),
              "This database changed while Calvento was merging a change saved through AutoFill. Calvento will try "
              "again the next time you unlock this database.");
    EXPECT_EQ(session->pendingUploadMergeNotice(), std::nullopt);
    EXPECT_FALSE(session->isSaving());
    // Being marked as attempted holds the change back until the next unlock, as the message says.
    EXPECT_EQ(session->attemptedPendingUploadMarkerIDs(), std::set<Uuid>{change.id});
}

TEST_F(PendingUploadMergeTest, ASaveThatFailsPromisesARetryAtTheNextUnlock) {
    auto change = queueChange("add Alpha");
    ASSERT_TRUE(cli(file, "add Moved"));
    auto operations = harness.operations();
    // The merge reaches this replacement through the same operation as a user's save, so throwing
    // here stands for a file that cannot be reached.
    operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                              const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
        throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    };
    auto session = harness.unlocked(reference, "fixture", operations);
    ASSERT_TRUE(session->saveError().has_value());
    EXPECT_EQ(session->saveError()->code(), DatabaseSaveErrorCode::unknown);
    // The first part of the message comes from the save error itself, so just the added ending is
    // compared.
    EXPECT_TRUE(session->saveError()->message().ends_with(
        ". Calvento will try to merge the change saved through AutoFill again the next time you unlock this database."))
        << session->saveError()->message();
    EXPECT_EQ(queued(), std::vector<Uuid>{change.id});
    EXPECT_FALSE(session->isSaving());
    EXPECT_FALSE(session->isMergingPendingUploads());
}

// Two summaries are fed in one after the other. The first leaves 1 and 2 as added, 3 as changed
// and 4 as moved; the second then alters each of them and brings in 5.
TEST(MergedEntryChangeLog, FoldsTheSummariesOfARunInMarkerOrder) {
    auto id = [](int n) { return sessionUuid(n); };
    MergedEntryChangeLog log;
    KDBXMerger::Summary first;
    first.addedEntryIDs = {id(1), id(2)};
    first.updatedEntryIDs = {id(3)};
    first.movedEntryIDs = {id(4)};
    log.record(first);
    KDBXMerger::Summary second;
    second.updatedEntryIDs = {id(2), id(4)};  // added then updated stays added; moved then updated is changed
    second.movedEntryIDs = {id(3)};           // updated then moved stays changed
    second.deletedEntryIDs = {id(1), id(5)};  // added then deleted is left out
    log.record(second);
    EXPECT_EQ(log.orderedChanges(), (std::vector<MergedEntryChangeLog::Item>{
                                        {id(2), Change::added},
                                        {id(3), Change::changed},
                                        {id(4), Change::changed},
                                        {id(5), Change::deleted},
                                    }));
    // Five ids hold a place though four are reported: 1 keeps its position in the order after
    // being added and deleted, and is left out when the changes are read.
    EXPECT_EQ(log.order.size(), 5u);
}

}  // namespace
}  // namespace tessaly::testing
