// Listing the pending-upload queue, which the application does on every drain.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

// Creates the queue in a fresh temporary folder and returns that folder, which the caller must
// remove. The environment variable stays set afterwards, because markers() is later called without
// an explicit environment.
fs::path makeQueue(int markers) {
    std::string pattern = (fs::temp_directory_path() / "calvento-queue-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", pattern.c_str(), 1);
    const auto env = PendingUploadQueue::Environment::live();
    // Ten databases, as a drain of all databases meets them.
    Uuid databases[10];
    for (auto& id : databases) id = Uuid::random();
    for (int i = 0; i < markers; ++i) {
        PendingUploadQueue::Marker m;
        // With 1,000 markers each database gets 100, interleaved rather than in blocks.
        m.databaseId = databases[i % 10];
        m.encryptedBytesCacheURL = "databases/" + m.databaseId.string() + ".kdbx";
        const std::string seed = std::to_string(i);
        // Hashing the index gives each marker its own digest without needing a real database file.
        m.openTimeSHA512 = crypto::sha512<Bytes>(ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
        m.baseSHA512 = m.openTimeSHA512;
        // Creation times lie one second apart, so no two markers tie.
        m.createdAt = Date{700000000.0 + i};
        PendingUploadQueue::enqueue(m, false, env);
    }
    return pattern;
}

void ListThousandMarkers(benchmark::State& state) {
    const auto folder = makeQueue(1000);
    for (auto _ : state) {
        auto listed = PendingUploadQueue::markers();
        // A short listing would look faster than it is, so the count is checked in every
        // iteration.
        if (listed.size() != 1000) state.SkipWithError("markers lost");
        benchmark::DoNotOptimize(listed);
    }
    fs::remove_all(folder);
}
BENCHMARK(ListThousandMarkers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
