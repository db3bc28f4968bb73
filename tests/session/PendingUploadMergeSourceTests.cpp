/*
 * Runs the live merge source against real files: listing a database's conflicted markers, finding
 * the bytes a marker stands for, and dropping a marker after its merge. The fixture queues
 * markers, and the tests then put payloads in the places that may be searched. The SHA-512 digest
 * in the marker links the steps, since it decides which bytes are accepted and whether a drop
 * still concerns the change that was merged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/session/PendingUploadMergeSource.hpp"
#include "storage/StorageTestSupport.hpp"

using namespace tessaly;
using Queue = PendingUploadQueue;

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class PendingUploadMergeSourceTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        reference = makeReference("Vault.kdbx");
    }

    // Only the digest of the queued text goes into the marker, not the text, so a test must write
    // the payload itself wherever it should be found. The marker belongs to whatever database the
    // reference member holds at the time of the call.
    Queue::StoredMarker enqueue(std::string_view queued, bool conflicted, double createdAt,
                                std::string cachePath = "databases/cache.kdbx") {
        Queue::Marker marker;
        marker.databaseId = reference.id;
        marker.encryptedBytesCacheURL = std::move(cachePath);
        marker.openTimeSHA512 = crypto::sha512<Bytes>(bytesOf(queued));
        marker.createdAt = Date{createdAt};
        marker.isConflicted = conflicted;
        return Queue::enqueue(marker, false);
    }

    fs::path backups() const { return DatabaseListStore::backupsFolder(reference.id); }

    DatabaseReference reference;
    // Initialized with the fixture object, so before SetUp runs.
    PendingUploadMergeSource source = PendingUploadMergeSource::live();
};

}  // namespace

TEST_F(PendingUploadMergeSourceTest, ConflictedMarkersOfTheDatabaseInQueueOrder) {
    // Queued out of order on purpose: creation times 20, 10 and 5 must come back as 5 then 20,
    // with 10 left out because it is not conflicted.
    auto later = enqueue("b", true, 20);
    enqueue("c", false, 10);
    auto earlier = enqueue("a", true, 5);
    auto other = reference;
    // Switches the database that enqueue uses; the copy in "other" still names the first one,
    // whose markers are listed below.
    reference = makeReference("Other.kdbx");
    enqueue("d", true, 1);

    auto listed = source.conflictedMarkers(other);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, earlier.id);
    EXPECT_EQ(listed[1].id, later.id);
    EXPECT_TRUE(source.conflictedMarkers(makeReference("Empty.kdbx")).empty());
}

// The first place holding bytes with the marker's digest wins; places with other bytes,
// unreadable places and places outside the container are passed over.
TEST_F(PendingUploadMergeSourceTest, PayloadIsFoundWhereverTheRecordedDigestIs) {
    const std::string queued = kdbxLike("the queued change");
    auto stored = enqueue(queued, true, 1);

    EXPECT_EQ(source.resolvePayload(stored, reference), std::nullopt);  // nothing anywhere, no backups folder

    // Both are passed over: a hidden file, although its bytes match, and a directory that bears a
    // backup's name.
    writeFile(backups() / ".hidden.kdbx", queued);
    fs::create_directories(backups() / "20260101-000000-000000.kdbx");
    EXPECT_EQ(source.resolvePayload(stored, reference), std::nullopt);
    // The matching backup is the older by name, so looking at the newest one alone would miss it.
    writeFile(backups() / "20240101-000000-000000.kdbx", queued);
    writeFile(backups() / "20250101-000000-000000.kdbx", kdbxLike("a later save"));
    EXPECT_EQ(source.resolvePayload(stored, reference), bytesOf(queued));

    // Wrong bytes at the payload path must not end the search. The backup written above still
    // matches as well, so either copy satisfies this check.
    writeFile(container / "databases" / "cache.kdbx", queued);
    writeFile(stored.payloadURL(), kdbxLike("replaced by other bytes"));
    EXPECT_EQ(source.resolvePayload(stored, reference), bytesOf(queued));

    writeFile(stored.payloadURL(), queued);
    EXPECT_EQ(source.resolvePayload(stored, reference), bytesOf(queued));
}

TEST_F(PendingUploadMergeSourceTest, HostilePlacesNeitherHangNorLeaveTheContainer) {
    const std::string queued = kdbxLike("queued");
    // The path climbs out of the container to a file whose bytes do match the digest, so the
    // digest check alone would accept it.
    auto stored = enqueue(queued, true, 1, "../outside.kdbx");
    writeFile(root / "outside.kdbx", queued);
    fs::create_directories(stored.payloadURL().parent_path());
    // A blocking open of a FIFO for reading waits for a writer, and none ever comes here, so the
    // source has to turn it down without such an open.
    ASSERT_EQ(::mkfifo(stored.payloadURL().c_str(), 0600), 0);
    EXPECT_EQ(source.resolvePayload(stored, reference), std::nullopt);
}

TEST_F(PendingUploadMergeSourceTest, DropRemovesOnlyTheChangeThatWasMerged) {
    auto stored = enqueue("merged change", true, 1);
    writeFile(stored.payloadURL(), "merged change");

    // The AutoFill process replaced the marker with a newer change meanwhile.
    auto replaced = stored;
    // Same marker id and file, different digest: "stored" now describes a change that is no longer
    // queued, so dropping it must leave both marker and payload in place.
    replaced.marker.openTimeSHA512 = crypto::sha512<Bytes>(bytesOf("newer change"));
    Queue::update(replaced);
    source.dropMergedMarker(stored);
    EXPECT_TRUE(fs::exists(stored.fileURL));
    EXPECT_TRUE(fs::exists(stored.payloadURL()));

    // Puts the merged change's digest back, so the same call now matches and removes the marker
    // file together with its payload.
    Queue::update(stored);
    source.dropMergedMarker(stored);
    EXPECT_FALSE(fs::exists(stored.fileURL));
    EXPECT_FALSE(fs::exists(stored.payloadURL()));

    source.dropMergedMarker(stored);  // already gone: nothing to report
}
