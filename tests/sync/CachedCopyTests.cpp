/*
 * Checks what the coordinator does to the local copy of a database when other bytes are to take
 * its place, after a download, an upload or an unlock, and what it keeps when conflicted uploads
 * are discarded. The tests set up a copy, a remote file and queued markers, run a coordinator
 * step, then look at the copy, the markers' payload files and the backups folder. Bytes a pending
 * upload still needs must reach the last two before the copy changes. Time comes from a clock the
 * tests move, and env.now doubles as the point where another writer cuts in.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "sync/CloudSyncTestSupport.hpp"

using namespace tessaly;
using namespace tessaly::testing;
using storage::FileError;
using storage::FileErrorCode;

namespace {

class CachedCopyTest : public CloudSyncTest {
protected:
    // Yields the metadata of the fetched file, or nothing when the provider names no revision, so
    // a test must not take an empty result for a failed download: failures arrive as exceptions.
    std::optional<CloudFileMetadata> download() {
        return Coordinator::downloadToCache(*provider, cloud(reference), reference, cacheURL, {}, env);
    }

    // Only the cached copy is left in its folder: no scratch file, no link.
    void expectOnlyTheCachedCopy() { EXPECT_EQ(namesIn(cacheURL.parent_path()), std::vector{cacheURL.filename().string()}); }

    // Only a FileError is turned into a code; an exception of another type passes through and
    // fails the test. The value returned after "no FileError" merely completes the function, as
    // the failure is already recorded by then.
    static FileErrorCode errorOf(const std::function<void()>& step) {
        try {
            step();
        } catch (const FileError& e) {
            return e.code();
        }
        ADD_FAILURE() << "no FileError";
        return FileErrorCode::readUnknown;
    }
};

TEST_F(CachedCopyTest, DownloadIntoAnEmptyFolderMovesTheFileIntoPlace) {
    putRemote("v1");
    // The marker's bytes are held by no copy, so there is nothing to keep for it and the backups
    // folder must not even be created.
    enqueueMarker("v0");

    const auto fetched = download();

    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->rev, Provider::revisionOf(bytesOf("v1")));
    EXPECT_EQ(cacheText(), "v1");
    expectOnlyTheCachedCopy();
    EXPECT_FALSE(fs::exists(backupsFolder()));
}

// A download that names no revision leaves the caller with the revision its probe found.
TEST_F(CachedCopyTest, ADownloadWithoutARevisionYieldsNoMetadata) {
    putCache("v0");
    putRemote("v1");
    provider->setReportsRevisions(false);

    EXPECT_EQ(download(), std::nullopt);

    EXPECT_EQ(cacheText(), "v1");
    expectOnlyTheCachedCopy();
}

// Without a marker for "v0" its bytes are simply dropped: a backup is kept for pending uploads,
// not for each download.
TEST_F(CachedCopyTest, DownloadOverACopyWithoutPendingUploadsKeepsNothingElse) {
    putCache("v0");
    putRemote("v1");

    download();

    EXPECT_EQ(cacheText(), "v1");
    expectOnlyTheCachedCopy();
    EXPECT_FALSE(fs::exists(backupsFolder()));
}

TEST_F(CachedCopyTest, PendingUploadsOfThePreviousCopyKeepItsBytes) {
    putCache("v0");
    putRemote("v1");
    const auto ofPrevious = enqueueMarker("v0");
    // This marker waits for bytes the previous copy does not hold. It must not be given "v0" as
    // its payload, because it would then upload the wrong content.
    const auto ofOther = enqueueMarker("something else");

    download();

    EXPECT_EQ(cacheText(), "v1");
    EXPECT_EQ(readText(ofPrevious.payloadURL()), "v0");
    EXPECT_FALSE(fs::exists(ofOther.payloadURL()));
    // The old bytes end up in two places: as the payload the queued upload will send, and as one
    // backup.
    EXPECT_EQ(filesIn(backupsFolder()), std::vector<std::string>{"v0"});
    expectOnlyTheCachedCopy();
}

TEST_F(CachedCopyTest, ACopyReplacedDuringTheDownloadIsNotOverwritten) {
    putCache("v0");
    putRemote("v1");
    enqueueMarker("v0");
    // The backup of the previous copy is written between the link and the replacement:
    // another writer puts its bytes in place at that moment.
    int calls = 0;
    // The first clock reading passes untouched and the second one triggers the foreign write, so
    // the test depends on how often a download reads env.now before it replaces the copy. The
    // lambda refers to a local counter and must not be called once the test body has ended.
    env.now = [&] {
        if (++calls == 2) CoordinatedFileReader::write(bytesOf("theirs"), cacheURL);
        return clock.now();
    };

    // The other writer's file wins and the downloaded bytes are dropped. The caller learns of it
    // through the error, and the scratch file and the link are removed on this path too.
    EXPECT_EQ(errorOf([&] { download(); }), FileErrorCode::writeFileExists);
    EXPECT_EQ(cacheText(), "theirs");
    expectOnlyTheCachedCopy();
}

TEST_F(CachedCopyTest, FailedStepsLeaveTheCopyAndNoScratchFiles) {
    putCache("v0");
    putRemote("v1");
    // The fault is used up by the first download; the second one below gets past the provider and
    // fails on the payload instead.
    provider->inject(Provider::Operation::download,
                     Provider::Fault::error(CloudProviderError(CloudProviderErrorCode::serviceUnavailable)));
    try {
        download();
        ADD_FAILURE() << "the download's error was not thrown";
    } catch (const CloudProviderError& e) {
        EXPECT_EQ(e.code(), CloudProviderErrorCode::serviceUnavailable);
    }
    EXPECT_EQ(cacheText(), "v0");
    expectOnlyTheCachedCopy();

    // A payload that cannot be kept stops the replacement before it happens.
    const auto marker = enqueueMarker("v0");
    // A folder with something in it cannot be replaced by a file, so writing the payload fails.
    // That no backups folder exists afterwards shows that the payload is written before the
    // backup.
    fs::create_directories(marker.payloadURL() / "in-the-way");
    EXPECT_THROW(download(), FileError);
    EXPECT_EQ(cacheText(), "v0");
    expectOnlyTheCachedCopy();
    EXPECT_FALSE(fs::exists(backupsFolder()));
}

// A scratch file of a download is "calvento-scratch-" and a UUID, and goes an hour after it was
// linked into the folder; under a bare UUID, as older versions named them, only when
// storage::isOwnScratchFile takes it for the program's (here: this user's, 0600 and empty).
TEST_F(CachedCopyTest, StaleScratchFilesAreTheProgramsOwnAnHourOld) {
    const fs::path folder = cacheURL.parent_path();
    const std::string marked = "calvento-scratch-" + Uuid::random().string();
    const std::string upper = Uuid::random().string();
    std::string lower = Uuid::random().string();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string notKDBX = Uuid::random().string(), notPrivate = Uuid::random().string();
    // Names that must survive at any age: an ordinary file, a UUID with a leading dot, a UUID with
    // an extension, and the scratch prefix followed by something other than a UUID.
    const std::vector<std::string> kept = {"notes.kdbx", "." + Uuid::random().string(), Uuid::random().string() + ".kdbx",
                                           "calvento-scratch-notes"};
    for (const auto& name : kept) writeFile(folder / name, "x");
    writeFile(folder / marked, "x");
    writeFile(folder / upper, kdbxLike());
    writeFile(folder / lower, "");
    writeFile(folder / notKDBX, "x");
    writeFile(folder / notPrivate, kdbxLike());
    // The file left out here keeps the mode it was created with. Among the bare UUIDs, only the
    // lower-case one is both 0600 and empty; the upper-case one is 0600 but has content, and
    // therefore stays.
    for (const auto& name : {upper, lower, notKDBX}) fs::permissions(folder / name, fs::perms::owner_read | fs::perms::owner_write);
    const std::string uuidFolder = Uuid::random().string();
    fs::create_directories(folder / uuidFolder);
    Date latest = Date{0};
    // Taken after the last write and permission change, since both move a file's change time.
    // Measured from the newest entry, the ages below hold for the whole folder.
    for (const auto& entry : fs::directory_iterator(folder)) latest = std::max(latest, changeDate(entry.path()));

    Coordinator::removeStaleScratchFiles(folder, latest.advanced(59 * 60), 3600);
    // At 59 minutes nothing is old enough: the 4 kept names and the 6 other entries make 10.
    EXPECT_EQ(namesIn(folder).size(), kept.size() + 6);

    // At exactly 3600 seconds the limit is reached and counts as passed. The marked file and the
    // empty lower-case one go, which leaves 8 of the 10; a folder named by a UUID is not touched.
    Coordinator::removeStaleScratchFiles(folder, latest.advanced(60 * 60), 3600);
    auto expected = kept;
    for (const auto& name : {uuidFolder, notKDBX, notPrivate, upper}) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(folder), expected);

    // A folder that does not exist is no error, so a caller need not check for it first.
    Coordinator::removeStaleScratchFiles(root / "no such folder", latest, 0);
}

TEST_F(CachedCopyTest, ADownloadClearsStaleScratchFilesOfItsFolder) {
    putCache("v0");
    putRemote("v1");
    const fs::path leftover = cacheURL.parent_path() / ("calvento-scratch-" + Uuid::random().string());
    writeFile(leftover, "interrupted");
    // What a killed provider download leaves: the hidden scratch file it wrote the body into.
    const fs::path killedDownload =
        cacheURL.parent_path() / ("." + leftover.filename().string() + ".calvento-scratch-Ab12Cd");
    writeFile(killedDownload, "half a database");
    // A change time cannot be set from outside, but a modification time can: this one lies a day
    // and a second back in real time. The other leftover is aged by moving the test's clock
    // instead, to exactly an hour after its change time.
    struct timespec dayOld[2] = {{::time(nullptr) - 86401, 0}, {::time(nullptr) - 86401, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, killedDownload.c_str(), dayOld, 0), 0);
    clock.setNow(changeDate(leftover).advanced(3600));

    download();

    expectOnlyTheCachedCopy();
}

// Runs the replacement step alone. The expected file number says which file the caller believes is
// in place; none means that the place must be empty. A mismatch must leave both the copy and the
// scratch file as they were, so the caller still has the new bytes.
TEST_F(CachedCopyTest, ReplacementIsACompareAndSwapOnTheFileNumber) {
    const fs::path folder = cacheURL.parent_path();
    const fs::path scratch = folder / Uuid::random().string();
    const fs::path link = folder / Uuid::random().string();
    struct Case {
        const char* name;
        bool cached;
        enum { none, ofLink, ofOther } expected;
        std::optional<FileErrorCode> error;
    };
    const Case cases[] = {
        {"move into an empty place", false, Case::none, std::nullopt},
        {"move over a file", true, Case::none, FileErrorCode::writeFileExists},
        {"replace the linked file", true, Case::ofLink, std::nullopt},
        {"replace a file replaced meanwhile", true, Case::ofOther, FileErrorCode::writeFileExists},
        {"replace a file removed meanwhile", false, Case::ofLink, FileErrorCode::noSuchFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, as an earlier one may have left its link or
        // scratch file behind.
        fs::remove_all(folder);
        writeFile(cacheURL, "old");
        // The hard link shares the old file's number and keeps that file alive after its name is
        // gone. The number therefore cannot be given to a new file while the case runs, which is
        // what makes comparing numbers reliable.
        ASSERT_EQ(::link(cacheURL.c_str(), link.c_str()), 0);
        const auto linked = Coordinator::fileNumber(link);
        // This write puts a different file at the same path, so the number taken from the link no
        // longer fits it.
        if (c.expected == Case::ofOther) CoordinatedFileReader::write(bytesOf("other"), cacheURL);
        if (!c.cached) fs::remove(cacheURL);
        const std::string before = c.cached ? cacheText() : "";
        writeFile(scratch, "new");

        std::optional<Coordinator::FileNumber> expected;
        // Both ofLink and ofOther pass the linked file's number; they differ only in what was done
        // to the copy above.
        if (c.expected != Case::none) expected = linked;
        if (c.error) {
            EXPECT_EQ(errorOf([&] { Coordinator::replaceCachedCopy(cacheURL, scratch, expected); }), *c.error);
            EXPECT_EQ(fs::exists(cacheURL) ? cacheText() : "", before);
            EXPECT_TRUE(fs::exists(scratch));
        } else {
            Coordinator::replaceCachedCopy(cacheURL, scratch, expected);
            EXPECT_EQ(cacheText(), "new");
            EXPECT_FALSE(fs::exists(scratch));
            // A new number proves that the scratch file itself was moved into place, rather than
            // its bytes written into the old file, which the link would have shown too.
            EXPECT_NE(Coordinator::fileNumber(cacheURL), linked);
        }
    }
}

class ApplyUploadedBytesTest : public CachedCopyTest {
protected:
    // Metadata as an upload reports it, with the hash and the revision each optional. The half
    // second in the date lets a comparison show that fractions survive being stored in the list.
    CloudFileMetadata uploaded(std::optional<std::string> rev, std::optional<std::string> hash = std::nullopt) {
        return {Date{812345678.5}, std::move(hash), 2, std::move(rev)};
    }
};

// Equal bytes need no replacement, so nothing is about to be lost and neither a payload nor a
// backup is written, although a marker for these very bytes is waiting.
TEST_F(ApplyUploadedBytesTest, BytesEqualToTheCopyTouchNoPendingUpload) {
    putCache("v1");
    const auto marker = enqueueMarker("v1");

    Coordinator::applyUploadedBytes(reference, bytesOf("v1"), uploaded("r1"), env);

    EXPECT_EQ(cacheText(), "v1");
    EXPECT_FALSE(fs::exists(marker.payloadURL()));
    EXPECT_FALSE(fs::exists(backupsFolder()));
}

TEST_F(ApplyUploadedBytesTest, NewBytesKeepThePreviousCopyAndChangeOnlyTheRemoteState) {
    auto& stored = *reference.source.cloud;
    stored.remoteContentHash = "h0";
    stored.remoteRev = "r0";
    stored.lastSyncIssue = CloudSyncIssue{CloudSyncIssue::Code::conflict, {}};
    DatabaseListStore::update(reference);
    // Changed in the list while the upload ran; the caller's reference knows nothing of it.
    DatabaseListStore::setReadOnly(reference.id, true);
    putCache("v1");
    const auto marker = enqueueMarker("v1");

    const auto result = Coordinator::applyUploadedBytes(reference, bytesOf("v2"), uploaded("r2"), env);

    EXPECT_EQ(cacheText(), "v2");
    EXPECT_EQ(readText(marker.payloadURL()), "v1");
    EXPECT_EQ(filesIn(backupsFolder()), std::vector<std::string>{"v1"});

    const auto listed = DatabaseListStore::load().at(0);
    // The caller gets the merged entry back, including the flag it did not know of, and can go on
    // with it in place of its own reference.
    EXPECT_EQ(result, listed);
    EXPECT_TRUE(listed.isReadOnly);
    const auto& m = cloud(listed);
    EXPECT_EQ(m.remoteRev, "r2");
    EXPECT_EQ(m.remoteContentHash, "h0");  // the upload reported none
    EXPECT_EQ(m.remoteModifiedAt, Date{812345678.5});
    EXPECT_EQ(m.lastSyncedAt, clock.now());
    EXPECT_FALSE(m.lastSyncIssue);
}

// A database missing from the list gets its new state only in the returned reference and is not
// added. A local one comes back exactly as passed, even where the list differs, yet its managed
// copy is still written.
TEST_F(ApplyUploadedBytesTest, AnUnlistedOrLocalDatabaseLeavesTheListAlone) {
    const auto result = Coordinator::applyUploadedBytes(reference, bytesOf("v2"), uploaded(std::nullopt, "h2"), env);
    EXPECT_EQ(cloud(result).remoteContentHash, "h2");
    EXPECT_EQ(cacheText(), "v2");
    EXPECT_TRUE(DatabaseListStore::load().empty());

    auto local = makeReference("local.kdbx");
    DatabaseListStore::update(local);
    DatabaseListStore::setReadOnly(local.id, true);
    EXPECT_EQ(Coordinator::applyUploadedBytes(local, bytesOf("l2"), uploaded("r"), env), local);
    EXPECT_EQ(readText(DatabaseListStore::managedCopyURL(local.id)), "l2");
    EXPECT_TRUE(DatabaseListStore::load().at(0).isReadOnly);
}

TEST_F(ApplyUploadedBytesTest, ReadsAndWritesTheCopyUnderOneLock) {
    putCache("v1");
    std::optional<PendingUploadQueue::StoredMarker> marker;
    std::thread apply;
    {
        // The AutoFill process holds the copy's lock and writes its own bytes: the upload's
        // bytes must be compared with those, not with what was there before.
        storage::FileLock autoFill(cacheURL, storage::FileLock::Mode::exclusive);
        // Started while the lock is held, the thread has to wait until the scope ends. If it read
        // the copy before taking the lock it could see "v1", for which no marker exists, and
        // "autofill" would be overwritten without being kept.
        apply = std::thread([&] { Coordinator::applyUploadedBytes(reference, bytesOf("v2"), uploaded("r2"), env); });
        storage::writeFileAtomically(cacheURL, bytesOf("autofill"));
        // Queued before the lock is released, so the waiting thread is sure to find it.
        marker = enqueueMarker("autofill");
    }
    apply.join();

    EXPECT_EQ(cacheText(), "v2");
    EXPECT_EQ(readText(marker->payloadURL()), "autofill");
    EXPECT_EQ(filesIn(backupsFolder()), std::vector<std::string>{"autofill"});
}

// The payload has to be in place before the copy is overwritten; if it cannot be written, the
// error reaches the caller and the old copy remains the one holder of its bytes.
TEST_F(ApplyUploadedBytesTest, APayloadThatCannotBeKeptStopsTheWrite) {
    putCache("v1");
    const auto marker = enqueueMarker("v1");
    fs::create_directories(marker.payloadURL() / "in-the-way");

    EXPECT_THROW(Coordinator::applyUploadedBytes(reference, bytesOf("v2"), uploaded("r2"), env), FileError);
    EXPECT_EQ(cacheText(), "v1");
}

class DiscardPendingUploadsTest : public CachedCopyTest {
protected:
    // The second argument of enqueueMarker makes the marker a conflicted one, the kind a discard
    // takes. The payload is written separately because queueing alone creates none.
    PendingUploadQueue::StoredMarker conflictedWithPayload(std::string_view bytes) {
        auto stored = enqueueMarker(bytes, true);
        PendingUploadQueue::writePayloadCopy(bytesOf(bytes), stored.payloadURL());
        return stored;
    }
    int discard() { return Coordinator::discardPendingUploads(reference, env); }
};

TEST_F(DiscardPendingUploadsTest, KeepsEachDiscardedChangeAsABackupOnce) {
    const auto first = conflictedWithPayload("change");
    // The two markers get different times but equal bytes; one backup must do for both.
    clock.advance(1);
    const auto sameBytes = conflictedWithPayload("change");
    const auto notConflicted = enqueueMarker("queued");
    PendingUploadQueue::writePayloadCopy(bytesOf("queued"), notConflicted.payloadURL());

    // The result counts discarded changes, not backups: two markers go, one backup is written, and
    // the queued change that has no conflict keeps both of its files.
    EXPECT_EQ(discard(), 2);

    EXPECT_EQ(filesIn(backupsFolder()), std::vector<std::string>{"change"});
    for (const auto& gone : {first, sameBytes}) {
        EXPECT_FALSE(fs::exists(gone.fileURL));
        EXPECT_FALSE(fs::exists(gone.payloadURL()));
    }
    EXPECT_TRUE(fs::exists(notConflicted.fileURL));
    EXPECT_TRUE(fs::exists(notConflicted.payloadURL()));

    // A later discard of the same bytes finds the backup already there.
    clock.advance(1);
    conflictedWithPayload("change");
    EXPECT_EQ(discard(), 1);
    EXPECT_EQ(filesIn(backupsFolder()), std::vector<std::string>{"change"});
    EXPECT_EQ(discard(), 0);
}

TEST_F(DiscardPendingUploadsTest, LooksForTheBytesInThePayloadThenInTheContainerFile) {
    // The payload holds other bytes; the container file named by the marker holds the change.
    auto fromCacheFile = enqueueMarker("in the cache file", true, "cloud-cache/shared.kdbx");
    // A payload counts only if its bytes are those the marker was made for. "stale" is passed over
    // and the container file is tried next.
    PendingUploadQueue::writePayloadCopy(bytesOf("stale"), fromCacheFile.payloadURL());
    writeFile(container / "cloud-cache/shared.kdbx", "in the cache file");
    // Nothing holds this one's bytes any more, and its file name leads out of the container.
    enqueueMarker("lost", true, "../outside.kdbx");
    writeFile(root / "outside.kdbx", "lost");

    EXPECT_EQ(discard(), 2);
    EXPECT_EQ(filesIn(backupsFolder()), std::vector<std::string>{"in the cache file"});
    EXPECT_TRUE(PendingUploadQueue::markers(reference.id).empty());
}

TEST_F(DiscardPendingUploadsTest, AChangeWhoseBackupCannotBeWrittenStays) {
    const auto stored = conflictedWithPayload("change");
    // A plain file at this path keeps the folder from being created. The discard then reports 0
    // instead of throwing and leaves marker and payload alone, since deleting them would destroy
    // the last copy of the change.
    writeFile(backupsFolder(), "a file where the folder must be");

    EXPECT_EQ(discard(), 0);
    EXPECT_TRUE(fs::exists(stored.fileURL));
    EXPECT_EQ(readText(stored.payloadURL()), "change");
}

// The clock does not move between the two, so the time alone cannot tell their backups apart.
TEST_F(DiscardPendingUploadsTest, BackupsWrittenAtOneInstantDoNotReplaceEachOther) {
    conflictedWithPayload("first");
    conflictedWithPayload("second");

    EXPECT_EQ(discard(), 2);
    EXPECT_EQ(filesIn(backupsFolder()), (std::vector<std::string>{"first", "second"}));
}

}  // namespace

// The unlock's write of the bytes it opened: a copy already holding them is left alone, and
// one another writer replaced after it was read is never overwritten.
TEST_F(CachedCopyTest, TheUnlocksRewriteSkipsTheSameBytesAndNeverOverwritesANewerCopy) {
    putCache("v0");
    const auto before = Coordinator::fileNumber(cacheURL);
    // True means that the copy holds the bytes afterwards, whether or not anything had to be
    // written.
    EXPECT_TRUE(Coordinator::rewriteCachedCopy(reference, bytesOf("v0"), env));
    EXPECT_EQ(Coordinator::fileNumber(cacheURL), before) << "the same bytes are not written again";
    expectOnlyTheCachedCopy();

    const auto ofPrevious = enqueueMarker("v0");
    EXPECT_TRUE(Coordinator::rewriteCachedCopy(reference, bytesOf("v1"), env));
    EXPECT_EQ(cacheText(), "v1");
    EXPECT_EQ(readText(ofPrevious.payloadURL()), "v0");
    expectOnlyTheCachedCopy();

    // Another writer puts its bytes in place between the read and the replacement (the
    // backup's time is taken in between).
    int calls = 0;
    // Here the first clock reading is the one between read and replacement, whereas the download
    // reads the clock once before that. Losing the race is reported as false, not as an error.
    env.now = [&] {
        if (++calls == 1) CoordinatedFileReader::write(bytesOf("theirs"), cacheURL);
        return clock.now();
    };
    EXPECT_FALSE(Coordinator::rewriteCachedCopy(reference, bytesOf("v2"), env));
    EXPECT_EQ(cacheText(), "theirs");
    expectOnlyTheCachedCopy();

    // No copy at all: the bytes are put in place.
    fs::remove(cacheURL);
    EXPECT_TRUE(Coordinator::rewriteCachedCopy(reference, bytesOf("v3"), env));
    EXPECT_EQ(cacheText(), "v3");
}
