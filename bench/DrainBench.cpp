// A drain of 1,000 queued AutoFill changes of one cloud database, the server left out: the
// push is answered at once, so the figure is the drain's own work. As the AutoFill road
// leaves them, every change went into the database's one cached copy, which holds the last;
// the earlier ones kept payload copies beside their markers. The drain flags those 999 for
// the merge and carries the last.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/PendingUploadDrainer.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

constexpr int markerCount = 1000;
constexpr std::size_t changeSize = 64 * 1024;  // a small database

struct Bench {
    fs::path container;
    DatabaseReference reference;

    Bench() {
        std::string pattern = (fs::temp_directory_path() / "calvento-drain-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        container = pattern;
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", pattern.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (container / "data").c_str(), 1);
        reference.id = Uuid::random();
        reference.filename = "Team.kdbx";
        reference.source = DatabaseSource::cloudSource({"webdav", "local", "/Team.kdbx", "/Team.kdbx", {}, {}, "r1", {}, {}});
        // Ten other databases in the list, as a user with several has.
        DatabaseListStore::List list;
        for (int i = 0; i < 10; ++i) {
            auto other = reference;
            other.id = Uuid::random();
            other.filename = "Other" + std::to_string(i) + ".kdbx";
            list.push_back(other);
        }
        list.push_back(reference);
        if (!DatabaseListStore::save(list)) std::abort();
    }
    ~Bench() { fs::remove_all(container); }

    void queue() {
        fs::remove_all(container / "pending-uploads");
        const auto env = PendingUploadQueue::Environment::live();
        const auto cache = DatabaseListStore::copyLocation(reference);
        Bytes bytes(changeSize, 0x5A);
        for (int i = 0; i < markerCount; ++i) {
            std::memcpy(bytes.data(), &i, sizeof i);
            PendingUploadQueue::Marker m;
            m.databaseId = reference.id;
            m.encryptedBytesCacheURL = PendingUploadQueue::ensureInsideContainer(cache, env);
            m.openTimeSHA512 = crypto::sha512<Bytes>(bytes);
            m.expectedRev = "r1";
            m.baseRev = "r1";
            m.createdAt = Date{700000000.0 + i};
            const auto stored = PendingUploadQueue::enqueue(m, false, env);
            if (i + 1 < markerCount)
                PendingUploadQueue::writePayloadCopy(bytes, stored.payloadURL());
            else {
                storage::createDirectories(cache.parent_path());
                storage::writeFileAtomically(cache, bytes);
            }
        }
    }
};

PendingUploadDrainer::Environment withoutServer() {
    auto env = PendingUploadDrainer::Environment::live();
    env.pushPendingUpload = [](const DatabaseReference& reference, ByteView, const std::optional<std::string>&) {
        return CloudDatabaseSaver::PendingUploadPushResult::saved(reference);
    };
    return env;
}

void check(benchmark::State& state, const std::optional<PendingUploadDrainer::DrainOutcome>& outcome,
           std::size_t carried) {
    if (!outcome || outcome->drainedDatabaseIDs.size() != carried || outcome->conflictDatabaseIDs.size() != 1 ||
        outcome->userIssue)
        state.SkipWithError("unexpected outcome");
    if (PendingUploadQueue::markers().size() != markerCount - 1) state.SkipWithError("markers lost");
}

// One drain on the manual queues: the pass's continuation runs on this thread.
std::optional<PendingUploadDrainer::DrainOutcome> drainOnce() {
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    PendingUploadDrainer drainer(withoutServer(), {mainQueue, workers});
    std::optional<PendingUploadDrainer::DrainOutcome> outcome;
    drainer.drain(std::nullopt, [&](PendingUploadDrainer::DrainOutcome o) { outcome = std::move(o); });
    while (mainQueue.runUntilIdle() + workers.runUntilIdle() > 0) {
    }
    return outcome;
}

// The first drain after the changes were queued: 999 markers rewritten as flagged.
void DrainThousandQueuedChanges(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        state.PauseTiming();
        bench.queue();
        state.ResumeTiming();
        const auto outcome = drainOnce();
        state.PauseTiming();
        check(state, outcome, 1);
        state.ResumeTiming();
    }
}
BENCHMARK(DrainThousandQueuedChanges)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every later drain (each activation of the application) tries the 999 flagged markers again.
void DrainThousandFlaggedAgain(benchmark::State& state) {
    Bench bench;
    bench.queue();
    check(state, drainOnce(), 1);
    for (auto _ : state) {
        const auto outcome = drainOnce();
        state.PauseTiming();
        check(state, outcome, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(DrainThousandFlaggedAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
