#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "Tessaly/platform/BytesOrder.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"
#include "sync/AutoFillTestSupport.hpp"
#include "sync/KilledChild.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Coordinator = AutoFillSaveCoordinator;
using Queue = PendingUploadQueue;
using Titles = std::vector<std::string>;

class AutoFillCrashTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        reference = makeReference("Vault.kdbx");
        ASSERT_TRUE(DatabaseListStore::save({reference}));
        const Bytes first = databaseWith({"v0"}, key);
        writeFile(copy(), std::string(first.begin(), first.end()));
    }

    fs::path copy() const { return DatabaseListStore::managedCopyURL(reference.id); }

    // The extension opens the container copy, adds an entry and saves, in a child process
    // that the kernel may kill at any moment.
    int saveInChild(const std::string& title, std::optional<std::chrono::nanoseconds> killAfter) {
        const Bytes current = storage::readWholeFile(copy());
        Titles titles = titlesIn(current, key);
        titles.push_back(title);
        return runInChild(
            [&] {
                const auto result = Coordinator::save(draftWith(titles), reference, key, sha512Of(current));
                return result.ifSaved() ? 0 : 1;
            },
            killAfter);
    }

    // Where the application finds a queued change's bytes again: the payload copy, the
    // container file, then the backups, newest first.
    std::optional<Bytes> queuedBytes(const Queue::StoredMarker& stored) {
        std::vector<fs::path> places = {stored.payloadURL(), container / stored.marker.encryptedBytesCacheURL};
        for (const auto& backup : DatabaseListStore::backupFiles(reference)) places.push_back(backup);
        for (const auto& place : places) {
            try {
                Bytes bytes = storage::readWholeFile(place);
                if (sha512Of(bytes) == stored.marker.openTimeSHA512) return bytes;
            } catch (const storage::FileError&) {
            }
        }
        return std::nullopt;
    }

    // Each version is opened once: key derivation dominates the run otherwise.
    const Titles& titlesOf(const Bytes& bytes) {
        auto [it, added] = opened.try_emplace(sha512Of(bytes));
        if (added) it->second = titlesIn(bytes, key);
        return it->second;
    }

    SymmetricKey key = keyOf("crash");
    DatabaseReference reference;
    std::map<Bytes, Titles, BytesOrder> opened;
};

// However an AutoFill save is cut short: the container copy is the old or the new version
// whole, the markers of the versions in play find their bytes, and the last change the
// extension reported as saved is still queued.
TEST_F(AutoFillCrashTest, KilledSavesLoseNoReportedChange) {
    // The application hears a save that another process made.
    ManualMainQueue main;
    int heard = 0;
    pendingupload::EnqueuedObserver observer(container, main, [&] { ++heard; });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(saveInChild("v1", std::nullopt), 0);
    const auto span = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(observer.pump(10000));
    main.runUntilIdle();
    EXPECT_EQ(heard, 1);
    Titles reported = {"v0", "v1"};

    std::mt19937_64 random(crashSeed());
    std::uniform_int_distribution<long long> moment(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
    int cut = 0;
    for (int i = 2; i < crashIterations() + 2; ++i) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        const Bytes before = storage::readWholeFile(copy());
        Titles grown = titlesOf(before);
        grown.push_back("v" + std::to_string(i));

        const int status = saveInChild("v" + std::to_string(i), std::chrono::nanoseconds(moment(random)));
        cut += WIFSIGNALED(status);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        if (WIFEXITED(status)) reported = grown;

        const Bytes after = storage::readWholeFile(copy());
        ASSERT_TRUE(after == before || titlesOf(after) == grown) << "a torn or foreign container copy";

        bool reportedIsQueued = false;
        for (const auto& stored : Queue::markers(reference.id)) {
            const auto& digest = stored.marker.openTimeSHA512;
            const auto bytes = queuedBytes(stored);
            if (digest == sha512Of(before) || digest == sha512Of(after)) {
                EXPECT_TRUE(bytes) << "a marker of this save points to bytes that are gone";
            }
            if (!bytes) continue;
            const Titles& queued = titlesOf(*bytes);
            reportedIsQueued |= std::all_of(reported.begin(), reported.end(), [&](const std::string& t) {
                return std::find(queued.begin(), queued.end(), t) != queued.end();
            });
        }
        EXPECT_TRUE(reportedIsQueued) << "the last saved change has no marker left";
    }
    EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace tessaly
