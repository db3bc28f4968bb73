#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"
#include "storage/StorageTestSupport.hpp"
#include "support/LocalFolderCloudProvider.hpp"

namespace tessaly::testing {

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes sha512Of(std::string_view text) { return crypto::sha512<Bytes>(bytesOf(text)); }

// A container of its own, a server folder behind the local-folder provider, and one cloud
// database on it ("/db.kdbx"). Time stands still until the test moves it; probes run on the
// resolving thread unless a test gives them threads of their own.
class CloudSyncTest : public StorageTest {
protected:
    using Coordinator = CloudSyncCoordinator;
    using Provider = testsupport::LocalFolderCloudProvider;

    void SetUp() override {
        StorageTest::SetUp();
        provider = std::make_shared<Provider>(root / "server");
        reference = makeCloudReference("db.kdbx", "webdav", Provider::defaultAccountId, "/db.kdbx");
        cacheURL = DatabaseListStore::cloudCacheURL(*reference.source.cloud);
        env.now = [this] { return clock.now(); };
        env.probeScheduler = &scheduler;
        env.startProbe = [](Task task) { task(); };
    }

    void TearDown() override {
        for (auto& t : probeThreads) t.join();
        StorageTest::TearDown();
    }

    // Probes run on threads of their own, joined at the end of the test.
    void probesOnOwnThreads() {
        env.startProbe = [this](Task task) { probeThreads.emplace_back(std::move(task)); };
    }

    Coordinator::ProviderLookup lookup() const {
        return [p = provider](const std::string& name) -> std::shared_ptr<CloudProvider> {
            return name == p->id() ? p : nullptr;
        };
    }

    CloudSyncResolution resolve(const DatabaseReference& r) { return Coordinator::resolve(r, lookup(), {}, 10, env); }
    CloudSyncResolution resolve() { return resolve(reference); }

    void putCache(std::string_view content) { writeFile(cacheURL, content); }
    std::string cacheText() const { return readText(cacheURL); }
    void putRemote(std::string_view content) { provider->putRemote("/db.kdbx", bytesOf(content)); }

    const CloudSyncMetadata& cloud(const DatabaseReference& r) const { return *r.source.cloud; }

    // A queued AutoFill change made from the bytes `base`.
    PendingUploadQueue::StoredMarker enqueueMarker(std::string_view base, bool conflicted = false,
                                                    std::string cacheFile = "cloud-cache/x.kdbx") {
        PendingUploadQueue::Marker m;
        m.databaseId = reference.id;
        m.encryptedBytesCacheURL = std::move(cacheFile);
        m.openTimeSHA512 = sha512Of(base);
        m.createdAt = clock.now();
        m.isConflicted = conflicted;
        return PendingUploadQueue::enqueue(m, false);
    }

    fs::path backupsFolder() const { return DatabaseListStore::backupsFolder(reference.id); }

    // The contents of the visible files of a folder, by name; none for a missing folder.
    static std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (!it->path().filename().string().starts_with(".")) out.push_back(readText(it->path()));
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> namesIn(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // When the file's name came into its folder, as the stale-scratch rule reads it.
    static Date changeDate(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return Date::fromUnixSeconds(static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9);
    }

    std::shared_ptr<Provider> provider;
    DatabaseReference reference;
    fs::path cacheURL;
    ManualClock clock;
    ManualScheduler scheduler{clock};
    CloudSyncCoordinator::Environment env;
    std::vector<std::thread> probeThreads;
};

}  // namespace tessaly::testing
