/*
 * Checks the process-wide registry that maps a provider kind, or its stored identifier, to one
 * lazily built provider, and adds small checks of cancellation tokens and backup names. The
 * registry keeps its state between tests, so the fixture resets it before and after each one.
 * Tests install a factory first and then look the provider up, which is what runs the factory.
 * Counters in the fixture show how often that happened.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/sync/CloudDatabaseSaver.hpp"
#include "support/LocalFolderCloudProvider.hpp"

using namespace tessaly;

namespace {

class CloudProviderRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        CloudProviderRegistry::resetForTesting();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable
        // string and holds the real path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-registry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // Installed factories capture the fixture, so they have to be dropped before it is
        // destroyed.
        CloudProviderRegistry::resetForTesting();
        std::filesystem::remove_all(folder);
    }

    std::shared_ptr<CloudProvider> makeProvider(std::string id = "webdav") const {
        return std::make_shared<testsupport::LocalFolderCloudProvider>(folder, std::move(id));
    }

    // Installs a factory for the kind that counts how often it runs.
    std::atomic<int>& installCounting(CloudProviderKind kind) {
        auto& count = counts[static_cast<std::size_t>(kind)];
        // The factory refers to the counter inside the fixture, and the provider it makes carries
        // the kind's raw value as its id, so a lookup can be traced back to its kind.
        EXPECT_TRUE(CloudProviderRegistry::install(kind, [this, &count, kind] {
            ++count;
            return makeProvider(std::string(rawValue(kind)));
        }));
        return count;
    }

    std::atomic<int> counts[4] = {};
    std::filesystem::path folder;
};

}  // namespace

TEST_F(CloudProviderRegistryTest, LooksUpByStoredIdentifier) {
    installCounting(CloudProviderKind::webDAV);
    installCounting(CloudProviderKind::ftp);
    EXPECT_EQ(CloudProviderRegistry::provider("webdav")->id(), "webdav");
    EXPECT_EQ(CloudProviderRegistry::provider("ftp")->id(), "ftp");
    // Matching is exact and case sensitive: "WebDAV" finds nothing although "webdav" is installed.
    for (std::string_view id : {"dropbox", "onedrive", "WebDAV", "", "sftp"})
        EXPECT_EQ(CloudProviderRegistry::provider(id), nullptr) << id;
}

TEST_F(CloudProviderRegistryTest, NothingInstalledYieldsNone) {
    for (auto kind : cloudProviderKinds::all) EXPECT_EQ(CloudProviderRegistry::provider(kind), nullptr);
}

TEST_F(CloudProviderRegistryTest, KindsWithoutAProviderRefuseOne) {
    for (auto kind : {CloudProviderKind::dropbox, CloudProviderKind::oneDrive}) {
        EXPECT_FALSE(CloudProviderRegistry::install(kind, [this] { return makeProvider(); }));
        EXPECT_EQ(CloudProviderRegistry::provider(kind), nullptr);
    }
}

TEST_F(CloudProviderRegistryTest, CreatesOnceEvenWhenFirstLookupsRace) {
    auto& count = installCounting(CloudProviderKind::webDAV);
    EXPECT_EQ(count, 0);  // nothing is made before it is needed
    // The vector is sized up front and each thread writes its own slot, so the slots need no lock;
    // they are read only after the joins.
    std::vector<std::shared_ptr<CloudProvider>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = CloudProviderRegistry::provider(CloudProviderKind::webDAV); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, 1);
    for (const auto& p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(CloudProviderRegistry::provider("webdav"), seen.front());

    // The object made is never replaced.
    EXPECT_FALSE(CloudProviderRegistry::install(CloudProviderKind::webDAV,
                                                [this] { return makeProvider("other"); }));
    EXPECT_EQ(CloudProviderRegistry::provider(CloudProviderKind::webDAV), seen.front());
}

TEST_F(CloudProviderRegistryTest, AFailingFactoryIsTriedAgain) {
    int attempts = 0;
    // Installing does not run the factory. The first lookup makes attempts 1 and throws, the
    // second makes it 2 and succeeds, so a failure is not remembered as the result.
    ASSERT_TRUE(CloudProviderRegistry::install(CloudProviderKind::ftp, [&]() -> std::shared_ptr<CloudProvider> {
        if (++attempts == 1) throw std::runtime_error("no client yet");
        return makeProvider("ftp");
    }));
    EXPECT_THROW(CloudProviderRegistry::provider(CloudProviderKind::ftp), std::runtime_error);
    EXPECT_NE(CloudProviderRegistry::provider(CloudProviderKind::ftp), nullptr);
    EXPECT_EQ(attempts, 2);
}

TEST(Cancellation, TokensSeeTheirSource) {
    EXPECT_FALSE(CancellationToken().isCancelled());
    CancellationSource source;
    const auto token = source.token();
    EXPECT_FALSE(token.isCancelled());
    // Joining at once guarantees the cancel has happened before the checks, for the token taken
    // earlier as well as for a new one.
    std::thread([&source] { source.cancel(); }).join();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(source.token().isCancelled());
}

TEST(SaveTypes, BackupNamesAreTheStorageNames) {
    const Date t = Date::fromUnixSeconds(1'700'000'000.123456);
    EXPECT_EQ(CloudDatabaseSaver::backupFilename(t), backupFilename(t));
    // Date counts from the start of 2001, not from 1970, so zero gives 20010101.
    EXPECT_EQ(CloudDatabaseSaver::backupFilename(Date{0}), "20010101-000000-000000.kdbx");
}
