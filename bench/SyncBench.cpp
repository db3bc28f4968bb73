// Resolving a cloud database whose cached copy exists, as every open of it does: the
// coordinator's own work, with a provider that answers at once and keeps its files in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

// The server: one file whose revision the benchmark sets.
class MemoryProvider final : public CloudProvider {
public:
    // The remote's bytes and the metadata reported for them. Neither is derived from the other, so
    // a benchmark can change the revision while the content stays the same.
    Bytes content;
    CloudFileMetadata current;

    // Matches the provider ID in the metadata that Setup gives its reference.
    std::string id() const override { return "webdav"; }
    std::string displayName() const override { return "Memory"; }
    std::string iconName() const override { return "server.rack"; }
    CloudAccount authenticate() override { return {}; }
    void cancelAuthentication() override {}
    bool hasCredential(const std::string&) const override { return true; }
    bool signOut(const std::string&) override { return true; }
    std::vector<CloudFile> listFiles(const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>&, bool, const CancellationToken&) override {
        return {};
    }
    CloudFileMetadata download(const std::string&, const std::string&, const fs::path& destination,
                               const ProgressHandler&, const CancellationToken&) override {
        // Writes the whole content to the path the caller chose, so a measured download still
        // includes the disk write.
        writeDownloadedFile(destination, content);
        return current;
    }
    CloudFileMetadata metadata(const std::string&, const std::string&, const CancellationToken&) override {
        // Answers from memory, so a revision probe costs no network time.
        return current;
    }
    bool metadataProbeTransfersContent() const override { return false; }
    CloudFileMetadata upload(const std::string&, const std::string&, ByteView, const std::optional<std::string>&,
                             const ProgressHandler&, const CancellationToken&) override {
        // The uploaded bytes are dropped and the revision does not move, so the server changes
        // only when a benchmark sets its fields.
        return current;
    }
    CloudCreatedFile createFile(const std::string&, const std::string&, ByteView, const ProgressHandler&,
                                const CancellationToken&) override {
        return {};
    }
};

// Starts with the cached copy and the remote in agreement: the same bytes, revision "r1" and
// modification date. Resolving it as it stands should therefore report the copy as current, and
// changing only the provider's revision makes the remote look newer. The temporary container is
// removed on destruction.
struct Setup {
    fs::path container;
    std::shared_ptr<MemoryProvider> provider = std::make_shared<MemoryProvider>();
    DatabaseReference reference;
    fs::path cacheURL;

    explicit Setup(std::size_t size) {
        std::string pattern = (fs::temp_directory_path() / "calvento-sync-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real path from here on.
        // The container variable has to be set from it before the cache location is asked for
        // below.
        if (!::mkdtemp(pattern.data())) std::abort();
        container = pattern;
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", pattern.c_str(), 1);
        reference.id = Uuid::random();
        reference.filename = "db.kdbx";
        CloudSyncMetadata m{"webdav", "account", "/db.kdbx", "/db.kdbx", {}, {}, {}, {}, {}};
        // These two fields record what was last seen of the remote and must agree with
        // provider->current for the copy to count as unchanged.
        m.remoteRev = "r1";
        m.remoteModifiedAt = Date{1000};
        reference.source = DatabaseSource::cloudSource(m);
        cacheURL = DatabaseListStore::cloudCacheURL(m);
        provider->content = Bytes(size, 0x5A);
        provider->current = {Date{1000}, std::nullopt, static_cast<std::int64_t>(size), std::string("r1")};
        // The folder must exist before the atomic write, since the container was created empty.
        storage::createDirectories(cacheURL.parent_path());
        storage::writeFileAtomically(cacheURL, provider->content);
    }
    ~Setup() { fs::remove_all(container); }

    CloudSyncResolution resolve() {
        // The lookup returns the same provider for whatever ID it is asked, and shares its
        // ownership.
        return CloudSyncCoordinator::resolve(
            reference, [p = provider](const std::string&) { return p; }, {}, 10);
    }
};

// The floor of every resolution: reading the cached copy once.
void ReadCachedCopy(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(CoordinatedFileReader::read(setup.cacheURL));
}
// The arguments are sizes in bytes: 1 MiB and 12 MiB. ResolveCurrent runs with the same two, so
// subtracting this figure from that one leaves the cost of the probe and the decision.
BENCHMARK(ReadCachedCopy)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The remote is unchanged: the probe is raced against its time limit, then the copy is read.
void ResolveCurrent(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = setup.resolve();
        // Any other outcome would measure a different path, so it ends the run with an error.
        if (result.status.kind != CloudSyncResolution::Status::Kind::current) state.SkipWithError("not current");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(ResolveCurrent)->Arg(1 << 20)->Arg(12 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The remote moved: download into a scratch file, link, keep the previous copy for a pending
// upload made from it (arg 1: its payload and a backup), replace, read.
void ResolveDownloaded(benchmark::State& state) {
    Setup setup(static_cast<std::size_t>(state.range(0)));
    std::optional<PendingUploadQueue::StoredMarker> pending;
    // The second argument chooses whether an upload is pending; without one, the optional stays
    // empty and the cleanup below skips the payload.
    if (state.range(1)) {
        PendingUploadQueue::Marker m;
        m.databaseId = setup.reference.id;
        m.encryptedBytesCacheURL = ".";
        // The digest is taken from the bytes Setup also wrote to the cache, which ties the marker
        // to the copy about to be replaced.
        m.openTimeSHA512 = crypto::sha512<Bytes>(setup.provider->content);
        m.createdAt = Date{700000000.0};
        pending = PendingUploadQueue::enqueue(m, false);
    }
    // Only the revision changes, and the reference still records "r1". The benchmark never updates
    // that reference, so each iteration is expected to download again.
    setup.provider->current.rev = "r2";
    for (auto _ : state) {
        auto result = setup.resolve();
        if (result.status.kind != CloudSyncResolution::Status::Kind::downloaded) state.SkipWithError("not downloaded");
        benchmark::DoNotOptimize(result);
        // The backups and the payload copy are deleted with the clock stopped, so the next
        // iteration has to make them again instead of finding them there. fs::remove accepts a
        // file that does not exist.
        state.PauseTiming();
        fs::remove_all(DatabaseListStore::backupsFolder(setup.reference.id));
        if (pending) fs::remove(pending->payloadURL());
        state.ResumeTiming();
    }
}
// Each pair is the size in bytes and the pending-upload switch. The two 12 MiB rows differ only in
// the switch, so their difference is the cost of keeping the previous copy.
BENCHMARK(ResolveDownloaded)
    ->Args({1 << 20, 0})
    ->Args({12 << 20, 0})
    ->Args({12 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
