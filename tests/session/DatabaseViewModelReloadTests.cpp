// Reading the stored database again, over real files that keepassxc-cli changes underneath.

#include <gtest/gtest.h>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;

// Adds an entry with keepassxc-cli, as another program writing the file would.
bool addWithKeepassxc(const std::filesystem::path& file, const std::string& title) {
    return keepassxcCli("fixture\n", "add -q " + shellQuoted(file.string()) + " " + shellQuoted(title)).has_value();
}

class DatabaseViewModelReloadTest : public ::testing::Test {
protected:
    SessionHarness harness;
    std::filesystem::path file;
    int identityRefreshes = 0;

    DatabaseViewModel::Operations operations() {
        auto operations = harness.operations();
        operations.refreshAutoFillIdentities = [this](const KPGroup&) { ++identityRefreshes; };
        return operations;
    }

    std::optional<DatabaseReference> reference;

    // A session unlocked over the listed copy of the fixture, as it now is.
    std::shared_ptr<DatabaseViewModel> openedFixture() {
        if (!reference) reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        file = harness.root / "user" / "KeepassxcImported.kdbx";
        auto session = harness.unlocked(*reference, "fixture", operations());
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        identityRefreshes = 0;
        return session;
    }

    int edits = 0;
    void edit(DatabaseViewModel& session) {
        session.createGroup("Mine " + std::to_string(++edits), *session.topLevelGroupID());
    }

    Bytes diskDigest() const { return crypto::sha512<Bytes>(storage::readWholeFile(file)); }
};

TEST_F(DatabaseViewModelReloadTest, ReloadAndReEditInstallsTheFileAsItNowIs) {
    if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    auto session = openedFixture();
    edit(*session);
    ASSERT_TRUE(addWithKeepassxc(file, "Theirs"));
    session->save();
    harness.runAll();
    ASSERT_TRUE(session->saveConflict().has_value());
    session->setSearchText("code");
    auto oldSessionKey = session->sessionKey();
    identityRefreshes = 0;

    std::exception_ptr error;
    session->reloadDiscardingDraft([&](std::exception_ptr e) { error = e; });
    EXPECT_EQ(session->state().kind, Kind::unlocking);
    EXPECT_EQ(session->searchText(), "");
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    harness.runAll();

    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_TRUE(treeHasEntry(*session->rootGroup(), "Theirs"));
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    EXPECT_NE(session->sessionKey(), oldSessionKey);
    EXPECT_EQ(session->failedAttempts(), 0);
    EXPECT_EQ(session->lockoutUntil(), std::nullopt);
    EXPECT_TRUE(session->hasInactivityTimer());
    EXPECT_EQ(identityRefreshes, 1);
}

// A reload once put its keys and "unlocked" in place over a lock, and a failed one left the
// session "unlocking" with its keys, out of reach of every lock trigger.
TEST_F(DatabaseViewModelReloadTest, ALockDuringAReloadWinsAndAFailedReloadReturnsToTheSessionAsItWas) {
    auto session = openedFixture();
    session->reloadDiscardingDraft();
    session->lock(false);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->compositeKey(), nullptr);
    EXPECT_EQ(session->sessionKey(), nullptr);
    EXPECT_EQ(session->rootGroup(), nullptr);

    session = openedFixture();
    edit(*session);
    auto draft = session->draft();
    auto tree = session->rootGroup();
    std::filesystem::remove(file);
    std::exception_ptr error;
    session->reloadDiscardingDraft([&](std::exception_ptr e) { error = e; });
    harness.runAll();
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->draft(), draft) << "what the user typed is still there";
    EXPECT_EQ(session->rootGroup(), tree);
    EXPECT_TRUE(session->hasInactivityTimer());
    session->requestLock(false);
    EXPECT_TRUE(session->pendingLockRequest().has_value()) << "lock triggers reach the session again";

    // While a save writes, the reload does not run, and says so.
    edit(*session);
    session->save();
    error = nullptr;
    session->reloadDiscardingDraft([&](std::exception_ptr e) { error = e; });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(DatabaseSaveError::from(error).id(), "saveContextUnavailable");
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    harness.runAll();
    EXPECT_FALSE(session->isSaving());

    // Without a composite key nothing is cleared.
    auto bare = harness.make();
    bare->setSearchText("kept");
    bare->reloadDiscardingDraft([&](std::exception_ptr e) { error = e; });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(DatabaseSaveError::from(error).id(), "saveContextUnavailable");
    EXPECT_EQ(bare->searchText(), "kept");
}

// Edits made while "Reload and Re-edit" ran were taken and then dropped in silence, and a save
// asked for meanwhile reported success without writing anything.
TEST_F(DatabaseViewModelReloadTest, EditsAndSavesDuringAReloadAreRefused) {
    auto session = openedFixture();
    edit(*session);
    const auto before = diskDigest();
    ASSERT_FALSE(session->entryIndex().empty());
    const Uuid someEntry = session->entryIndex().begin()->first;
    session->reloadDiscardingDraft();
    ASSERT_EQ(session->state().kind, Kind::unlocking);
    auto draft = session->draft();
    EXPECT_THROW(edit(*session), SaveError);
    EXPECT_THROW(session->deleteEntry(someEntry, true), SaveError);
    EXPECT_EQ(session->draft(), draft);

    std::exception_ptr error;
    session->save([&](std::exception_ptr e) { error = e; });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(DatabaseSaveError::from(error).id(), "saveContextUnavailable");
    // A second reload while the first runs is refused as well.
    error = nullptr;
    session->reloadDiscardingDraft([&](std::exception_ptr e) { error = e; });
    EXPECT_NE(error, nullptr);

    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(diskDigest(), before);
    // Once the reload is in, editing works again.
    edit(*session);
    EXPECT_TRUE(session->draft()->hasUnsavedChanges());
}

TEST_F(DatabaseViewModelReloadTest, ReloadFromStorageTakesAChangedFileOnlyWhileNothingIsUnsaved) {
    if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    auto session = openedFixture();

    // Unchanged file: nothing is applied.
    auto revision = session->contentRevision();
    session->reloadFromStorage();
    harness.runAll();
    EXPECT_EQ(session->contentRevision(), revision);
    EXPECT_EQ(identityRefreshes, 0);

    // Unsaved edits, or a save of them running: nothing is read.
    edit(*session);
    session->reloadFromStorage();
    EXPECT_EQ(harness.workers.pendingCount(), 0u);
    session->save();
    ASSERT_TRUE(session->isSaving());
    auto saving = harness.workers.pendingCount();
    session->reloadFromStorage();
    EXPECT_EQ(harness.workers.pendingCount(), saving);
    harness.runAll();
    ASSERT_EQ(session->draft(), nullptr);

    ASSERT_TRUE(addWithKeepassxc(file, "Theirs"));

    // An edit made while the file is read wins over the file.
    session->reloadFromStorage();
    edit(*session);
    harness.runAll();
    EXPECT_FALSE(treeHasEntry(*session->rootGroup(), "Theirs"));
    ASSERT_NE(session->draft(), nullptr);
    session->discardDraft();

    // A lock while the file is read keeps the session locked.
    session->reloadFromStorage();
    session->lock(false);
    harness.runAll();
    EXPECT_EQ(session->rootGroup(), nullptr);

    session = openedFixture();
    ASSERT_TRUE(addWithKeepassxc(file, "Second"));
    auto key = session->sessionKey();
    session->setSelectedEntryID(sessionUuid(77));
    session->reloadFromStorage();
    harness.runAll();
    EXPECT_TRUE(treeHasEntry(*session->rootGroup(), "Second"));
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    EXPECT_EQ(session->sessionKey(), key) << "the keys stay";
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
    EXPECT_EQ(identityRefreshes, 1);
}

TEST_F(DatabaseViewModelReloadTest, SharedCacheRefreshCopiesTheLocalFileOncePerChange) {
    auto session = openedFixture();
    auto copy = DatabaseListStore::copyLocation(session->databaseReference());
    std::filesystem::remove(copy);

    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(storage::readWholeFile(copy), storage::readWholeFile(file));
    EXPECT_EQ(identityRefreshes, 1);
    EXPECT_FALSE(session->isRefreshingSharedCache());

    // Nothing changed: refused, also after a lock.
    std::filesystem::remove(copy);
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_FALSE(std::filesystem::exists(copy));

    // A changed file is copied again; a locked session rebuilds no identities.
    session->lock(false);
    auto later = std::filesystem::last_write_time(file) + std::chrono::seconds(5);
    std::filesystem::last_write_time(file, later);
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(identityRefreshes, 1);
}

// The refresh once wrote the managed copy plainly, losing a change the AutoFill process had
// queued there and not yet copied aside.
TEST_F(DatabaseViewModelReloadTest, SharedCacheRefreshKeepsAChangeQueuedInTheManagedCopy) {
    auto session = openedFixture();
    auto copy = DatabaseListStore::copyLocation(session->databaseReference());
    std::filesystem::create_directories(copy.parent_path());
    Bytes queued{'q', 'u', 'e', 'u', 'e', 'd'};
    CoordinatedFileReader::write(queued, copy);
    PendingUploadQueue::Marker marker;
    marker.databaseId = session->databaseReference().id;
    marker.encryptedBytesCacheURL = "databases/" + marker.databaseId.string() + ".kdbx";
    marker.openTimeSHA512 = crypto::sha512<Bytes>(queued);
    marker.baseSHA512 = *session->openTimeSHA512();
    auto stored = PendingUploadQueue::enqueue(marker, false);

    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(storage::readWholeFile(copy), storage::readWholeFile(file));
    ASSERT_TRUE(std::filesystem::exists(stored.payloadURL()));
    EXPECT_EQ(storage::readWholeFile(stored.payloadURL()), queued);
}

TEST_F(DatabaseViewModelReloadTest, CloudRefreshRunsAtMostEveryThirtySeconds) {
    CloudFile remote;
    remote.id = remote.path = "/vault.kdbx";
    remote.name = "vault.kdbx";
    auto reference = DatabaseListStore::addCloud("webdav", "account", remote);
    int resolves = 0;
    auto ops = operations();
    ops.cloudSync = [&](const DatabaseReference& ref, std::function<void(double)>) {
        ++resolves;
        CloudSyncResolution resolution;
        resolution.reference = ref;
        resolution.reference.source.cloud->remoteRev = "rev-" + std::to_string(resolves);
        resolution.data = Bytes{1, 2, 3};
        resolution.status = CloudSyncResolution::Status::of(CloudSyncResolution::Status::Kind::offlineCached);
        return resolution;
    };
    auto session = DatabaseViewModel::make(reference, harness.runtime(), ops);
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(resolves, 1);
    EXPECT_EQ(session->cloudSyncBannerText(), "Using the cached copy offline.");
    EXPECT_EQ(session->databaseReference().source.cloud->remoteRev, "rev-1");

    harness.scheduler.advance(10);
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(resolves, 1);

    harness.scheduler.advance(21);
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(resolves, 2);

    // A failed resolve records nothing, so the next activation tries again at once.
    ops.cloudSync = [&](const DatabaseReference&, std::function<void(double)>) -> CloudSyncResolution {
        ++resolves;
        throw CloudProviderError(CloudProviderErrorCode::networkUnavailable);
    };
    session = DatabaseViewModel::make(reference, harness.runtime(), ops);
    session->refreshSharedCache();
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(resolves, 3) << "the second waits behind the first";
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(resolves, 4);
    EXPECT_FALSE(session->isRefreshingSharedCache());
}

}  // namespace
}  // namespace tessaly::testing
