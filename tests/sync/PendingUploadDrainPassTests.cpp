/*
 * Runs drain passes over queued AutoFill changes and checks where each change ends up: in the
 * database file or on the server, or still queued as a marker with its bytes. A pass takes an
 * environment of replaceable operations and a manual runtime whose main and worker queues move
 * only when a test runs them. It reads the stored database list, so a test that alters its list
 * must store it again. The first fixture scripts the replies to pushes; the second sends them
 * through the real cloud saver to the folder-backed server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "support/LocalFolderCloudProvider.hpp"
#include "sync/DrainTestSupport.hpp"
#include "sync/KilledChild.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Queue = PendingUploadQueue;
using Kind = Drainer::UserIssue::Kind;
using storage::readWholeFile;

// Real databases, a real queue in a temporary container, and the local saver; only the
// server's answers to a push are scripted.
class DrainPassTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        original = databaseTitled("old", key);
        local = localDatabase("Vault.kdbx");
        cloud = makeCloudReference("Team.kdbx", "webdav", "local", "/Team.kdbx");
        // Cloud tests name "r1" as the base of a change when the list is meant to agree with it; a
        // retry after a conflict depends on that agreement.
        cloud.source.cloud->remoteRev = "r1";
        writeContainerFile(LocalDatabaseSaver::copyLocation(cloud), original);
        list = {local, cloud};
        storeList();
        env = Drainer::Environment::live();
        // Only the push is replaced; the queue, the saver and the list stay real. Tests later
        // reset `push` by assignment without binding it again, so the operation has to keep
        // reading this same object.
        env.pushPendingUpload = push.operation();
    }

    DatabaseReference localDatabase(const std::string& name) {
        const auto file = userFiles / name;
        writeFile(file, std::string(original.begin(), original.end()));
        auto reference = makeReference(name);
        reference.bookmarkData = storage::Bookmark::create(file);
        return reference;
    }
    fs::path fileOf(const DatabaseReference& reference) { return userFiles / reference.filename; }
    void storeList() { ASSERT_TRUE(DatabaseListStore::save(list)); }

    static void writeContainerFile(const fs::path& path, const Bytes& bytes) {
        storage::createDirectories(path.parent_path());
        storage::writeFileAtomically(path, bytes);
    }

    // What the AutoFill process leaves: the new bytes in a container file, then a marker.
    Queue::StoredMarker queueChange(const DatabaseReference& reference, const Bytes& bytes,
                                    std::optional<Bytes> base, std::optional<fs::path> where = std::nullopt) {
        // By default this is the database's one container copy, so a second change queued for the
        // same database overwrites the bytes of the first. Tests that need both to survive give
        // the later one its own file.
        const fs::path file = where ? container / *where : LocalDatabaseSaver::copyLocation(reference);
        writeContainerFile(file, bytes);
        Queue::Marker marker;
        marker.databaseId = reference.id;
        marker.encryptedBytesCacheURL = Queue::ensureInsideContainer(file);
        // The digest of the queued bytes lets the pass notice that the container file has since
        // been overwritten by something else.
        marker.openTimeSHA512 = sha512Of(bytes);
        // Comes from the test's own clock. Markers are worked through in order of creation, so
        // tests advance `now` between two changes whose order matters.
        marker.createdAt = now;
        // The digest of the file the change was made from. A local change is applied only while
        // the file still matches it.
        marker.baseSHA512 = std::move(base);
        return Queue::enqueue(marker, false);
    }
    Queue::StoredMarker queueLocal(const Bytes& bytes) { return queueChange(local, bytes, sha512Of(original)); }
    // Cloud changes carry no base digest and are judged by revisions: expectedRev is what the
    // upload names as the one to replace, baseRev is the one the change was made from. They are
    // added by a second write of the marker, after it has been queued.
    Queue::StoredMarker queueCloud(const Bytes& bytes, std::optional<std::string> expectedRev,
                                   std::optional<std::string> baseRev) {
        auto stored = queueChange(cloud, bytes, std::nullopt);
        stored.marker.expectedRev = std::move(expectedRev);
        stored.marker.baseRev = std::move(baseRev);
        return Queue::update(stored);
    }

    // The pass reports through a callback, which settling both queues should bring about. If it
    // never comes, the failure is recorded and an empty outcome returned, so the test can go on
    // without reading an empty optional.
    Drainer::DrainOutcome runPass(std::optional<Uuid> databaseId = std::nullopt) {
        std::optional<Drainer::DrainOutcome> outcome;
        Drainer::drainPass(env, queues.runtime(), databaseId, [&](Drainer::DrainOutcome o) { outcome = o; });
        queues.settle();
        EXPECT_TRUE(outcome) << "the pass never finished";
        return outcome.value_or(Drainer::DrainOutcome{});
    }

    // The marker as it is on disk now, or none when it is gone.
    static std::optional<Queue::Marker> onDisk(const Queue::StoredMarker& stored) {
        // Looks the marker up by id in a fresh listing, so the caller's copy serves only as a key
        // and its other fields may be out of date.
        for (const auto& m : Queue::markers())
            if (m.id == stored.id) return m.marker;
        return std::nullopt;
    }
    // The payload is the marker's own copy of the bytes, separate from the container file that
    // several markers can share.
    static std::optional<Bytes> payloadOf(const Queue::StoredMarker& stored) {
        if (!fs::exists(stored.payloadURL())) return std::nullopt;
        return readWholeFile(stored.payloadURL());
    }

    // The sets hold databases and not markers, so two markers of one database make a single entry,
    // and one database may stand in two sets at once.
    static Drainer::DrainOutcome outcomeOf(std::set<Uuid> drained, std::set<Uuid> conflicted = {},
                                          std::set<Uuid> skipped = {},
                                          std::optional<Drainer::UserIssue> issue = std::nullopt) {
        return {std::move(drained), std::move(conflicted), std::move(skipped), std::move(issue)};
    }

    SymmetricKey key = keyOf("pass");
    Bytes original;
    DatabaseReference local, cloud;
    DatabaseListStore::List list;
    ScriptedPush push;
    ManualRuntime queues;
    Drainer::Environment env;
};

TEST_F(DrainPassTest, EmptyQueueGivesAnEmptyOutcome) { EXPECT_EQ(runPass(), Drainer::DrainOutcome{}); }

TEST_F(DrainPassTest, LocalChangeIsAppliedOnceAndItsRepeatDropped) {
    const Bytes changed = databaseTitled("from autofill", key);
    // Both markers start from the original. The first moves the file to the new bytes; the second
    // then finds the file away from its base but already equal to its own bytes, and is dropped as
    // done.
    queueLocal(changed);
    queueLocal(changed);

    EXPECT_EQ(runPass(), outcomeOf({local.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), changed);
    EXPECT_EQ(titleIn(readWholeFile(fileOf(local)), key), "from autofill");
    EXPECT_TRUE(Queue::markers().empty());
    // One backup of the replaced file: the repeat wrote nothing.
    ASSERT_EQ(DatabaseListStore::backupFiles(local).size(), 1u);
    EXPECT_EQ(readWholeFile(DatabaseListStore::backupFiles(local).front()), original);
}

TEST_F(DrainPassTest, LocalFileThatMovedOnKeepsTheChangeForTheMerge) {
    const Bytes changed = databaseTitled("from autofill", key);
    const auto stored = queueLocal(changed);
    const Bytes otherDevice = databaseTitled("other device", key);
    writeFile(fileOf(local), std::string(otherDevice.begin(), otherDevice.end()));

    EXPECT_EQ(runPass(), outcomeOf({}, {local.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), otherDevice);
    ASSERT_TRUE(onDisk(stored));
    EXPECT_TRUE(onDisk(stored)->isConflicted);
    // Flagging gives the marker its own copy of the bytes, so the change survives when the
    // container file is next overwritten.
    EXPECT_EQ(payloadOf(stored), changed);

    // A flagged marker is tried again: once the file is back at the base, it goes through.
    writeFile(fileOf(local), std::string(original.begin(), original.end()));
    EXPECT_EQ(runPass(), outcomeOf({local.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), changed);
    EXPECT_FALSE(onDisk(stored));
    // The payload goes together with its marker.
    EXPECT_FALSE(fs::exists(stored.payloadURL()));
}

// The AutoFill process writes the container copy before it records the new digest in its
// marker. A pass that lists the marker in between flags it; when the AutoFill process
// finishes the marker before the flags are written, its finished marker stays as it is.
TEST_F(DrainPassTest, FlagNeverRevertsAMarkerTheAutoFillProcessFinishedMeanwhile) {
    const Bytes changed = databaseTitled("from autofill", key);
    auto provisional = queueLocal(changed);
    auto finished = provisional;
    // The container file already holds the new bytes while this marker still names the old digest.
    // The mismatch makes the pass take it for overwritten and want to flag it.
    provisional.marker.openTimeSHA512 = sha512Of(original);  // still the digest it started from
    Queue::update(provisional);

    const auto write = env.updateMarkers;
    int batches = 0;
    env.updateMarkers = [&](const std::vector<Queue::StoredMarker>& changedMarkers,
                            const std::vector<Queue::Marker>& listed) {
        ++batches;
        // The finished marker lands on disk just before the flags are written. The real write is
        // also given the markers as they were listed, so it can see that this one has changed and
        // leave it alone.
        Queue::update(finished);
        return write(changedMarkers, listed);
    };
    // Nor is it reported as a conflict: it is no longer the marker that was found stale.
    EXPECT_EQ(runPass(), outcomeOf({}));
    // Shows that the replaced write did run, without which the checks around it would hold for the
    // wrong reason.
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(onDisk(provisional), finished.marker);

    // The next pass carries the change to the file.
    env.updateMarkers = write;
    EXPECT_EQ(runPass(), outcomeOf({local.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), changed);
}

// A change queued over a file keepassxc-cli made reaches that file, and the peer reads it.
TEST_F(DrainPassTest, ChangeToAPeerMadeDatabaseReachesItsFile) {
    if (!haveKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli not installed";
    const Bytes made = readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made" / "KeepassxcImported.kdbx");
    // This file opens with the peer's password and not with the fixture's key, so the base digest
    // queued below must be that of the peer's bytes.
    writeFile(fileOf(local), std::string(made.begin(), made.end()));
    const auto peerKey = keyOf("fixture");
    const auto sessionKey = SymmetricKey::random();
    const auto policy = KDFExecutionPolicy::application();
    const auto parsed = KDBXParser::parseKDBX4(made, peerKey.bytes(), sessionKey, policy);
    KPEntry added;
    added.id = Uuid::random();
    added.title = "Saved through AutoFill";
    parsed.root->groups.at(0)->entries.push_back(added);
    const auto saver = LocalDatabaseSaver::Environment::live();
    // The header passed to the encryption is the one read from the peer's own file, and the key is
    // the peer's too, so keepassxc-cli can open the result with the same password.
    const Bytes changed = saver.encryptDraft(DatabaseDraft(*parsed.root, parsed.meta, sessionKey), peerKey.bytes(),
                                             saver.extractHeader(made, peerKey.bytes(), policy), policy, made.size());
    queueChange(local, changed, sha512Of(made));

    EXPECT_EQ(runPass(), outcomeOf({local.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), changed);
    // The password goes in through standard input, and -q keeps the prompt out of what is read
    // back.
    const std::string command = "printf 'fixture\\n' | keepassxc-cli ls -q '" + fileOf(local).string() + "'";
    std::string listing;
    // If the command cannot be started the listing stays empty and the search for the title fails,
    // with the empty text shown.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) listing += buffer;
        ::pclose(pipe);
    }
    EXPECT_NE(listing.find("Saved through AutoFill"), std::string::npos) << listing;
}

TEST_F(DrainPassTest, MarkersThatCannotBeAttemptedAreSkippedAndKept) {
    // Without a base digest the pass cannot tell whether the file has moved on, so it makes no
    // attempt.
    const auto noBase = queueChange(local, databaseTitled("no base", key), std::nullopt);
    // This database is never put in the stored list, so its marker leads to no file to write.
    auto gone = makeReference("Gone.kdbx");
    const auto unlisted = queueChange(gone, databaseTitled("gone", key), sha512Of(original));

    EXPECT_EQ(runPass(), outcomeOf({}, {}, {local.id, gone.id}));
    // Comparing the whole marker shows that skipping differs from a conflict: not even the flag is
    // set.
    EXPECT_EQ(onDisk(noBase), noBase.marker);
    EXPECT_EQ(onDisk(unlisted), unlisted.marker);
    EXPECT_EQ(readWholeFile(fileOf(local)), original);
}

// A queued AutoFill change was once written into a database the user had marked read-only.
TEST_F(DrainPassTest, ADatabaseMarkedReadOnlyIsLeftAloneWithItsChangeKept) {
    list[0].isReadOnly = true;
    list[1].isReadOnly = true;
    storeList();
    const auto localChange = queueLocal(databaseTitled("from autofill", key));
    const auto cloudChange = queueCloud(databaseTitled("from autofill", key), "r1", "r1");

    EXPECT_EQ(runPass(), outcomeOf({}, {}, {local.id, cloud.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), original);
    EXPECT_EQ(onDisk(localChange), localChange.marker);
    EXPECT_EQ(onDisk(cloudChange), cloudChange.marker);
    // The read-only mark is looked at before the push, so the server is not called for such a
    // database.
    EXPECT_TRUE(push.calls.empty());

    // Lifting the mark lets the next drain carry the local change.
    list[0].isReadOnly = false;
    storeList();
    // Limited to the local database, since the cloud one is still marked read-only and would only
    // be skipped again.
    runPass(local.id);
    EXPECT_EQ(titleIn(readWholeFile(fileOf(local)), key), "from autofill");
    EXPECT_EQ(onDisk(localChange), std::nullopt);
}

TEST_F(DrainPassTest, ChangeMadeUnderAnOldMasterKeyIsFlaggedNotApplied) {
    struct Case {
        double changeAfterCreation;
        bool flagged;
    };
    // The marker is created at `now`. A key change at now + 1 is later than the marker, so the
    // change was made under the old key and is flagged; at now + 0 or now - 1 it is applied. Equal
    // times therefore count as the new key.
    for (const auto c : {Case{1, true}, Case{0, false}, Case{-1, false}}) {
        SCOPED_TRACE(c.changeAfterCreation);
        // The cases that apply their change leave it in the file, so each round puts the base back
        // first.
        writeFile(fileOf(local), std::string(original.begin(), original.end()));
        const Bytes changed = databaseTitled("under some key", key);
        const auto stored = queueLocal(changed);
        list[0].lastMasterKeyChangeAt = now.advanced(c.changeAfterCreation);
        storeList();

        if (c.flagged) {
            EXPECT_EQ(runPass(), outcomeOf({}, {local.id}));
            EXPECT_EQ(readWholeFile(fileOf(local)), original);
            EXPECT_TRUE(onDisk(stored)->isConflicted);
            EXPECT_EQ(payloadOf(stored), changed);
            // A flagged marker is tried again by later passes, so it would otherwise take part in
            // the next round.
            Queue::drop(stored);
        } else {
            EXPECT_EQ(runPass(), outcomeOf({local.id}));
            EXPECT_EQ(readWholeFile(fileOf(local)), changed);
        }
    }
}

TEST_F(DrainPassTest, ContainerFileOverwrittenByOtherBytesIsFlaggedWithoutPayload) {
    const auto stored = queueLocal(databaseTitled("queued", key));
    // The queued bytes existed only in this container file and are now gone. The marker is still
    // kept and flagged, but there is nothing left to copy into a payload.
    writeContainerFile(LocalDatabaseSaver::copyLocation(local), databaseTitled("later", key));

    EXPECT_EQ(runPass(), outcomeOf({}, {local.id}));
    EXPECT_TRUE(onDisk(stored)->isConflicted);
    EXPECT_FALSE(payloadOf(stored));
    EXPECT_EQ(readWholeFile(fileOf(local)), original);
}

TEST_F(DrainPassTest, FailuresAreReportedAndTheMarkerKept) {
    // Bytes that cannot be read.
    const auto unreadable = queueLocal(databaseTitled("queued", key));
    fs::remove(LocalDatabaseSaver::copyLocation(local));
    auto outcome = runPass();
    ASSERT_TRUE(outcome.userIssue);
    EXPECT_EQ(outcome.userIssue->databaseId, local.id);
    EXPECT_EQ(outcome.userIssue->kind, Kind::message);
    // Comparing with the outcome's own issue leaves its text open while still proving that the
    // three sets are empty: the failed change counts as neither drained, conflicted nor skipped.
    EXPECT_EQ(outcome, outcomeOf({}, {}, {}, outcome.userIssue));
    EXPECT_EQ(onDisk(unreadable), unreadable.marker);
    // Cleared so that the issue in the second half can come only from the missing database file.
    Queue::drop(unreadable);

    // A database file the saver cannot find.
    const auto stored = queueLocal(databaseTitled("queued", key));
    fs::remove(fileOf(local));
    EXPECT_EQ(runPass(), outcomeOf({}, {}, {},
                                   Drainer::UserIssue{local.id, Kind::message,
                                                      SaveError::text(SaveErrorCode::databaseLocationUnavailable)}));
    EXPECT_EQ(onDisk(stored), stored.marker);
    // The bytes must outlast the failure too, or the marker that was kept would have nothing to
    // apply on a later pass.
    EXPECT_TRUE(fs::exists(LocalDatabaseSaver::copyLocation(local)));
}

TEST_F(DrainPassTest, PathLeadingOutOfTheContainerIsNeverRead) {
    const Bytes changed = databaseTitled("queued", key);
    const fs::path outside = root / "outside.kdbx";
    // The file outside the container is real and its bytes match the marker's digest, so it is the
    // path alone that has to stop the pass.
    writeContainerFile(outside, changed);
    auto stored = queueLocal(changed);
    // One path climbs out with ".." and the other is absolute; joining an absolute path to a
    // folder in std::filesystem discards the folder.
    for (const std::string& path : {std::string("../outside.kdbx"), outside.string()}) {
        // Set directly on the marker, past the conversion that queueChange uses, just as a marker
        // file on disk could hold it.
        stored.marker.encryptedBytesCacheURL = path;
        Queue::update(stored);
        const auto outcome = runPass();
        ASSERT_TRUE(outcome.userIssue) << path;
        EXPECT_EQ(readWholeFile(fileOf(local)), original);
        EXPECT_TRUE(onDisk(stored));
    }
}

TEST_F(DrainPassTest, FailedRemovalAfterApplyingLeavesTheMarkerForTheNextDrain) {
    const Bytes changed = databaseTitled("queued", key);
    const auto stored = queueLocal(changed);
    // Fails after the database file has been written but before the marker is gone, the point at
    // which a change is applied yet still queued.
    env.dropMarker = [](const Queue::StoredMarker&) {
        throw storage::FileError::fromErrno("remove", "/queue/marker.json", EIO);
    };
    const auto outcome = runPass();
    // A database counts as drained only once its marker is removed too, even though the file
    // already holds the change.
    EXPECT_TRUE(outcome.drainedDatabaseIDs.empty());
    ASSERT_TRUE(outcome.userIssue);
    EXPECT_EQ(outcome.userIssue->kind, Kind::message);
    EXPECT_EQ(readWholeFile(fileOf(local)), changed);
    EXPECT_TRUE(onDisk(stored));

    // The next drain finds the change already there and removes the marker.
    env.dropMarker = [](const Queue::StoredMarker& s) { Queue::drop(s); };
    // The file no longer matches the marker's base, yet it equals the queued bytes. That is taken
    // as already applied and not as a conflict.
    EXPECT_EQ(runPass(), outcomeOf({local.id}));
    EXPECT_FALSE(onDisk(stored));
}

TEST_F(DrainPassTest, OneMarkerAppliedAndALaterOneConflictingReportsBoth) {
    const Bytes first = databaseTitled("first", key);
    const Bytes second = databaseTitled("second", key);
    queueLocal(first);
    now = now.advanced(1);
    // Made from the same original as the first change, but kept in a file of its own so that both
    // sets of bytes exist. Once the first is applied the base no longer matches, and the second
    // becomes a conflict.
    const auto later = queueChange(local, second, sha512Of(original), fs::path("autofill-second.kdbx"));

    EXPECT_EQ(runPass(), outcomeOf({local.id}, {local.id}));
    EXPECT_EQ(readWholeFile(fileOf(local)), first);
    EXPECT_TRUE(onDisk(later)->isConflicted);
    EXPECT_EQ(payloadOf(later), second);
}

TEST_F(DrainPassTest, CloudPushWaitsOnAWorkerWhileTheMainThreadRuns) {
    const Bytes changed = databaseTitled("queued", key);
    const auto stored = queueCloud(changed, "r1", "r1");
    push.save("r2");

    std::optional<Drainer::DrainOutcome> outcome;
    Drainer::drainPass(env, queues.runtime(), std::nullopt, [&](Drainer::DrainOutcome o) { outcome = o; });
    // Running only the main queue takes the pass as far as the push, which it hands to a worker.
    // The main thread is then free, and nothing has been sent yet.
    queues.runMain();
    EXPECT_TRUE(push.calls.empty());
    EXPECT_EQ(queues.workers.pendingCount(), 1u);
    EXPECT_FALSE(outcome);

    // The push is now made and answered, but its result is taken up on the main queue, so there is
    // no outcome until that runs again.
    queues.workers.runUntilIdle();
    EXPECT_FALSE(outcome) << "the pass goes on only from the main queue";
    queues.runMain();
    EXPECT_EQ(outcome, outcomeOf({cloud.id}));
    ASSERT_EQ(push.calls.size(), 1u);
    EXPECT_EQ(push.calls[0].bytes, changed);
    EXPECT_EQ(push.calls[0].expectedRev, "r1");
    EXPECT_FALSE(onDisk(stored));
}

TEST_F(DrainPassTest, CloudConflictRetriesOnlyWhenTheServerStillHoldsTheBase) {
    struct Case {
        const char* name;
        std::optional<std::string> expectedRev, baseRev, listedRev, conflictRev;
        bool retried;
    };
    // A retry needs the conflict to name a revision that equals both the base and the listed one
    // and differs from the one just sent. With r0 sent and r1 for the rest, nobody has saved since
    // the change was made, so a second push naming r1 is right. If the server answers r2, another
    // save is there and a retry would overwrite it.
    const Case cases[] = {
        {"stale expected revision", "r0", "r1", "r1", "r1", true},
        {"no expected revision", std::nullopt, "r1", "r1", "r1", true},
        {"conflict without revision", "r0", "r1", "r1", std::nullopt, false},
        {"server moved past the base", "r0", "r1", "r1", "r2", false},
        {"expected revision is the server's", "r1", "r1", "r1", "r1", false},
        {"no base revision", "r0", std::nullopt, "r1", "r1", false},
        {"list disagrees", "r0", "r1", "r0", "r1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list[1].source.cloud->remoteRev = c.listedRev;
        storeList();
        const Bytes changed = databaseTitled(c.name, key);
        const auto stored = queueCloud(changed, c.expectedRev, c.baseRev);
        push = {};
        push.answer(PushResult::conflict(c.conflictRev));
        // The second push is refused as well, which shows that there is one retry and no further
        // one.
        if (c.retried) push.answer(PushResult::conflict(c.conflictRev));

        EXPECT_EQ(runPass(), outcomeOf({}, {cloud.id}));
        ASSERT_EQ(push.calls.size(), c.retried ? 2u : 1u);
        if (c.retried) {
            EXPECT_EQ(push.calls[1].expectedRev, c.conflictRev);
        }
        const auto after = onDisk(stored);
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->isConflicted);
        // The corrected revision is also stored in the marker, so a later pass starts from it: r1
        // in the first two cases, the old value in the others.
        EXPECT_EQ(after->expectedRev, c.retried ? c.conflictRev : c.expectedRev);
        EXPECT_EQ(payloadOf(stored), changed);
        // Leaves the queue empty, so the call counts of the next case belong to its own marker.
        Queue::drop(stored);
    }
}

TEST_F(DrainPassTest, RetriedPushThatSucceedsDropsTheMarker) {
    const auto stored = queueCloud(databaseTitled("queued", key), "r0", "r1");
    push.answer(PushResult::conflict("r1"));
    push.save("r2");
    EXPECT_EQ(runPass(), outcomeOf({cloud.id}));
    EXPECT_FALSE(onDisk(stored));

    // A marker that vanished before its retry could be recorded is reported, not retried.
    const auto vanishing = queueCloud(databaseTitled("queued again", key), "r0", "r1");
    push = {};
    push.answer(PushResult::conflict("r1"));
    const auto realUpdate = env.updateMarker;
    // Removes the marker just before the corrected revision is recorded, so the real update has
    // nothing to update. Recording comes before the second push, which is why the call count below
    // stays at 1.
    env.updateMarker = [&](const Queue::StoredMarker& s) {
        Queue::drop(s);
        return realUpdate(s);
    };
    const auto outcome = runPass();
    ASSERT_TRUE(outcome.userIssue);
    EXPECT_EQ(outcome.userIssue->databaseId, cloud.id);
    EXPECT_EQ(push.calls.size(), 1u);
    EXPECT_TRUE(outcome.conflictDatabaseIDs.empty());
    EXPECT_FALSE(onDisk(vanishing));
}

// A drain killed at any moment loses no queued change: every marker file stays whole, the
// earlier changes keep their payload copies, and the next drain flags what the killed one
// did not. A short queue, and a few times one long enough for its rewrites to be spread
// over threads.
TEST_F(DrainPassTest, KilledDrainLosesNoQueuedChange) {
    // Written plainly: the setup needs no flush per file.
    auto queueEnv = Queue::Environment::live();
    queueEnv.writeMarkerAtomically = [](ByteView bytes, const fs::path& file) {
        writeFile(file, std::string(bytes.begin(), bytes.end()));
    };
    const auto changeOf = [](int i) {
        // Gives each index different bytes: the low part of the index fills the block and the high
        // part goes in the first byte. Index 258 is filled with 2 and starts with 1, while index 2
        // starts with 0.
        Bytes bytes(4096, static_cast<std::uint8_t>(i));
        bytes[0] = static_cast<std::uint8_t>(i >> 8);
        return bytes;
    };
    auto queueAll = [&](int count) {
        // Each round needs the full queue again, whatever the previous drain or kill left of it.
        fs::remove_all(container / "pending-uploads");
        // As the AutoFill road leaves them: the cached copy holds the last change, the
        // earlier ones kept payload copies.
        const auto cache = LocalDatabaseSaver::copyLocation(cloud);
        std::vector<Queue::StoredMarker> queued;
        for (int i = 0; i < count; ++i) {
            const Bytes bytes = changeOf(i);
            Queue::Marker marker;
            marker.databaseId = cloud.id;
            // All the markers name the same cached copy, and only the last one's digest matches
            // what it holds in the end. The pass can therefore send only the last change and has
            // to flag the earlier ones.
            marker.encryptedBytesCacheURL = Queue::ensureInsideContainer(cache);
            marker.openTimeSHA512 = sha512Of(bytes);
            marker.createdAt = now.advanced(i);
            marker.expectedRev = marker.baseRev = "r1";
            auto stored = Queue::enqueue(marker, false, queueEnv);
            if (i + 1 < count) writeFile(stored.payloadURL(), std::string(bytes.begin(), bytes.end()));
            else writeContainerFile(cache, bytes);
            queued.push_back(std::move(stored));
        }
        return queued;
    };
    auto drainInChild = [&](std::optional<std::chrono::nanoseconds> killAfter) {
        return runInChild(
            [&] {
                push = {};
                push.save("r2");
                std::optional<Drainer::DrainOutcome> outcome;
                Drainer::drainPass(env, queues.runtime(), std::nullopt, [&](Drainer::DrainOutcome o) { outcome = o; });
                queues.settle();
                // The exit status is all the child passes back: 0 when the pass finished and
                // reported the cloud database as conflicted, 1 otherwise.
                return outcome && outcome->conflictDatabaseIDs == std::set<Uuid>{cloud.id} ? 0 : 1;
            },
            killAfter);
    };

    int cut = 0;
    std::mt19937_64 random(crashSeed());
    const auto killDrains = [&](int count, int iterations) {
        queueAll(count);
        // An uncut drain is timed first, and must succeed. Each kill is then set at a random
        // moment between zero and that span, so the cuts fall over the whole length of a drain.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(drainInChild(std::nullopt), 0);
        const auto span = std::chrono::steady_clock::now() - start;
        std::uniform_int_distribution<long long> moment(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
        for (int i = 0; i < iterations; ++i) {
            const auto queued = queueAll(count);
            const int status = drainInChild(std::chrono::nanoseconds(moment(random)));
            // A child that finished before its moment came was not killed and does not count here.
            cut += WIFSIGNALED(status);
            // Every file the queue holds is a whole marker, and only the last change can be gone.
            std::size_t files = 0;
            // Counts the marker files by extension, for comparison with the markers that could be
            // read; a half-written one would make the two numbers differ.
            for (const auto& entry : fs::directory_iterator(queued.front().fileURL.parent_path()))
                files += entry.path().extension() == ".json";
            const auto listed = Queue::markers();
            ASSERT_EQ(listed.size(), files) << count << " markers, iteration " << i;
            // The last change may already have been sent and its marker removed, so one fewer than
            // the full count is allowed.
            ASSERT_GE(listed.size(), static_cast<std::size_t>(count - 1));
            std::set<Uuid> listedIDs;
            for (const auto& m : listed) listedIDs.insert(m.id);
            // Stops before the last index, whose marker may rightly be gone and whose bytes were
            // in the cached copy and not in a payload.
            for (int k = 0; k + 1 < count; ++k) {
                ASSERT_TRUE(listedIDs.contains(queued[k].id)) << "marker " << k << " lost in iteration " << i;
                ASSERT_EQ(payloadOf(queued[k]), changeOf(k)) << "payload " << k << " in iteration " << i;
            }
            // The next drain finishes the work.
            push = {};
            // A reply is needed only while the last change is still queued: with 10 of 10 markers
            // listed the pass pushes once, with 9 of 10 there is nothing left to push.
            if (listed.size() == static_cast<std::size_t>(count)) push.save("r2");
            runPass();
            const auto after = Queue::markers();
            for (const auto& m : after) EXPECT_TRUE(m.marker.isConflicted);
            // The last change has now gone to the server, by the killed drain or by this one, and
            // the others wait, flagged, for a merge.
            EXPECT_EQ(after.size(), static_cast<std::size_t>(count - 1));
        }
    };
    killDrains(10, crashIterations());
    // Each file removed costs much on a busy disk: fewer rounds of the long queue.
    killDrains(130, std::max(2, crashIterations() / 4));
    // If no child was killed in time, the rounds above have tested nothing but complete drains.
    EXPECT_GT(cut, 0);
}

TEST_F(DrainPassTest, CloudFailuresNameTheirRemedy) {
    using Code = CloudProviderErrorCode;
    struct Case {
        std::function<void()> thrower;
        Kind kind;
        std::string message;
    };
    // A missing sign-in and a missing write permission get kinds of their own. Other provider
    // errors, and exceptions from elsewhere, share the message kind and carry their text.
    const Case cases[] = {
        {[] { throw CloudProviderError(Code::notAuthenticated); }, Kind::notAuthenticated,
         CloudProviderError::text(Code::notAuthenticated)},
        {[] { throw CloudProviderError(Code::writeScopeRequired); }, Kind::writeScopeRequired,
         CloudProviderError::text(Code::writeScopeRequired)},
        {[] { throw CloudProviderError(Code::rateLimited); }, Kind::message, CloudProviderError::text(Code::rateLimited)},
        {[] { throw std::runtime_error("disk full"); }, Kind::message, "disk full"},
    };
    // One marker serves all the cases, because a failed push leaves it exactly as it was and not
    // flagged.
    const auto stored = queueCloud(databaseTitled("queued", key), "r1", "r1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        push = {};
        push.fail(c.thrower);
        EXPECT_EQ(runPass(), outcomeOf({}, {}, {}, Drainer::UserIssue{cloud.id, c.kind, c.message}));
        EXPECT_EQ(onDisk(stored), stored.marker);
    }
}

TEST_F(DrainPassTest, LastFailingMarkerGivesTheIssue) {
    const auto first = queueCloud(databaseTitled("one", key), "r1", "r1");
    now = now.advanced(1);
    // Has its own container file, since writing to the shared copy would spoil the first marker's
    // bytes and it would be flagged without a push.
    const auto second = queueChange(cloud, databaseTitled("two", key), std::nullopt, fs::path("second.kdbx"));
    push.fail([] { throw CloudProviderError(CloudProviderErrorCode::notAuthenticated); });
    push.fail([] { throw CloudProviderError(CloudProviderErrorCode::rateLimited); });
    const auto outcome = runPass();
    ASSERT_TRUE(outcome.userIssue);
    // An outcome has room for one issue. The first push failed with notAuthenticated, which has
    // its own kind, so the message kind can only come from the second.
    EXPECT_EQ(outcome.userIssue->kind, Kind::message);
    EXPECT_TRUE(onDisk(first));
    EXPECT_TRUE(onDisk(second));
}

// What the pass learnt of the list before a push is not trusted after it.
TEST_F(DrainPassTest, ListChangedWhileAPushWaitsIsReadAgain) {
    // This marker comes first in time and is skipped, but it makes the pass look up the local
    // database while that is still listed. The last marker, queued after the cloud one, then shows
    // whether that earlier answer is used again.
    queueChange(local, databaseTitled("no base", key), std::nullopt);
    now = now.advanced(1);
    queueCloud(databaseTitled("cloud change", key), "r1", "r1");
    now = now.advanced(1);
    const auto afterPush = queueLocal(databaseTitled("after the push", key));
    push.answers.push_back([this](const DatabaseReference& reference) {
        // The first entry is the local database. It leaves the stored list while the push is under
        // way, so the marker after it has no database to go to.
        list.erase(list.begin());
        storeList();
        auto updated = reference;
        updated.source.cloud->remoteRev = "r2";
        return PushResult::saved(updated);
    });

    EXPECT_EQ(runPass(), outcomeOf({cloud.id}, {}, {local.id}));
    // The file was still at the marker's base, so a pass working from the old list would have
    // written the change here.
    EXPECT_EQ(readWholeFile(fileOf(local)), original);
    EXPECT_EQ(onDisk(afterPush), afterPush.marker);
}

// A save of another database lands while the pass waits for a push: the pass's later
// marker meets the saved file and keeps its change for the merge; nothing is lost.
TEST_F(DrainPassTest, SaveWhileThePassWaitsForAPush) {
    const Bytes viaAutoFill = databaseTitled("autofill", key);
    queueCloud(databaseTitled("cloud change", key), "r1", "r1");
    now = now.advanced(1);
    const auto localMarker = queueLocal(viaAutoFill);
    push.save("r2");

    std::optional<Drainer::DrainOutcome> outcome;
    Drainer::drainPass(env, queues.runtime(), std::nullopt, [&](Drainer::DrainOutcome o) { outcome = o; });
    // Stops with the cloud push waiting for a worker and the later local marker not yet reached.
    queues.runMain();
    ASSERT_EQ(queues.workers.pendingCount(), 1u);

    auto saverEnv = LocalDatabaseSaver::Environment::live();
    saverEnv.now = [this] { return now; };
    // This save starts from the original too and succeeds because the pass has not touched the
    // file. When the pass resumes, the file is neither at the marker's base nor equal to its
    // bytes, so the change is kept as a conflict.
    const auto draft = draftTitled("saved in the session");
    const auto saved = LocalDatabaseSaver::save(
        {draft, local, key, sha512Of(original), std::nullopt, nullptr, KDFExecutionPolicy::application()}, saverEnv);
    ASSERT_TRUE(saved.ifSaved());

    queues.settle();
    EXPECT_EQ(outcome, outcomeOf({cloud.id}, {local.id}));
    EXPECT_EQ(titleIn(readWholeFile(fileOf(local)), key), "saved in the session");
    EXPECT_TRUE(onDisk(localMarker)->isConflicted);
    EXPECT_EQ(payloadOf(localMarker), viaAutoFill);
}

// The whole cloud road: the application's own operations, the cloud saver's push, and the
// local-folder server.
class DrainToServerTest : public DrainPassTest {
protected:
    using Provider = testsupport::LocalFolderCloudProvider;

    void SetUp() override {
        DrainPassTest::SetUp();
        provider = std::make_shared<Provider>(root / "server");
        // The registry is shared by the whole process, so it is emptied before installing and
        // again at the end, and no other test meets this provider.
        CloudProviderRegistry::resetForTesting();
        CloudProviderRegistry::install(CloudProviderKind::webDAV, [p = provider] { return p; });
        provider->putRemote(fileId(), original);
        // The listed account and revision have to match what the server really holds. `cloud` is
        // copied from the list only after that, so that markers and checks use the same details.
        list[1].source.cloud->accountId = Provider::defaultAccountId;
        list[1].source.cloud->remoteRev = Provider::revisionOf(original);
        cloud = list[1];
        storeList();
        // Replaces the environment built by the base fixture, and with it the scripted push.
        env = Drainer::Environment::live();
    }
    void TearDown() override {
        CloudProviderRegistry::resetForTesting();
        DrainPassTest::TearDown();
    }

    std::string fileId() const { return cloud.source.cloud->fileId; }
    // Reads the stored list and not the fixture's own, because a successful push records the new
    // revision there.
    std::optional<std::string> listedRev() const {
        for (const auto& r : DatabaseListStore::load())
            if (r.id == cloud.id) return r.source.cloud->remoteRev;
        return std::nullopt;
    }

    std::shared_ptr<Provider> provider;
};

TEST_F(DrainToServerTest, QueuedChangeReachesTheServer) {
    const Bytes changed = databaseTitled("via autofill", key);
    const auto rev = Provider::revisionOf(original);
    // The revision the upload names is stale, but the server still holds the base: one retry.
    const auto stored = queueCloud(changed, "stale", rev);

    EXPECT_EQ(runPass(), outcomeOf({cloud.id}));
    EXPECT_EQ(provider->remoteBytes(fileId()), changed);
    EXPECT_EQ(listedRev(), Provider::revisionOf(changed));
    // The container copy still holds the queued bytes, so it now agrees with the server and with
    // the listed revision.
    EXPECT_EQ(readWholeFile(LocalDatabaseSaver::copyLocation(cloud)), changed);
    EXPECT_FALSE(onDisk(stored));
}

// Another device saves while the push waits for its worker: the server keeps that save and
// the queued change stays, flagged, with its bytes, for the merge.
TEST_F(DrainToServerTest, OtherDeviceSavesWhileThePushWaits) {
    const Bytes changed = databaseTitled("via autofill", key);
    const auto rev = Provider::revisionOf(original);
    const auto stored = queueCloud(changed, rev, rev);

    std::optional<Drainer::DrainOutcome> outcome;
    Drainer::drainPass(env, queues.runtime(), std::nullopt, [&](Drainer::DrainOutcome o) { outcome = o; });
    queues.runMain();
    ASSERT_EQ(queues.workers.pendingCount(), 1u);
    const Bytes otherDevice = databaseTitled("other device", key);
    // Written straight to the server while the push is waiting, so its revision no longer matches
    // the one the queued change names.
    provider->putRemote(fileId(), otherDevice);

    queues.settle();
    EXPECT_EQ(outcome, outcomeOf({}, {cloud.id}));
    EXPECT_EQ(provider->remoteBytes(fileId()), otherDevice);
    // The push asks for the file's metadata before it uploads. The moved revision shows there, so
    // no upload is tried at all.
    EXPECT_EQ(provider->calls(Provider::Operation::upload), 0);
    ASSERT_TRUE(onDisk(stored));
    EXPECT_TRUE(onDisk(stored)->isConflicted);
    EXPECT_EQ(payloadOf(stored), changed);
}

TEST_F(DrainToServerTest, UnreachableServerLeavesTheMarker) {
    const auto rev = Provider::revisionOf(original);
    const auto stored = queueCloud(databaseTitled("via autofill", key), rev, rev);
    // Failing the metadata request is enough to stop the push, since it comes before the upload.
    // The error says nothing about the server's revision, so the marker is kept unflagged for
    // another attempt.
    provider->inject(Provider::Operation::metadata, Provider::Fault::network(URLErrorCode::notConnectedToInternet));

    const auto outcome = runPass();
    ASSERT_TRUE(outcome.userIssue);
    EXPECT_EQ(outcome.userIssue->kind, Kind::message);
    EXPECT_EQ(outcome, outcomeOf({}, {}, {}, outcome.userIssue));
    EXPECT_EQ(onDisk(stored), stored.marker);
    EXPECT_EQ(provider->remoteBytes(fileId()), original);
}

}  // namespace
}  // namespace tessaly
