/*
 * Checks the status the list's view model works out for stored databases: whether they can be
 * opened, how their cloud account stands, whether a key is stored and what is queued for upload. A
 * test first puts references, files, accounts, keys or markers into the fixture's storage, then
 * builds the model and calls settle() so that the queued probes finish before rowStatus is read.
 * Reading earlier would find no statuses yet. The last test looks at that schedule itself, and at
 * when observers are told of a change.
 */
#include <gtest/gtest.h>

#include "DatabaseListTestSupport.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"

namespace tessaly::testing {
namespace {

using RowStatus = DatabaseListTest;

// The file id is the same on each call. A test that stores several references for one account has
// to give them different ids, since the cache location is worked out from this metadata.
DatabaseReference cloudReference(const std::string& provider, const std::string& account) {
    DatabaseReference r;
    r.id = Uuid::random();
    r.filename = "Team.kdbx";
    CloudSyncMetadata m;
    m.provider = provider;
    m.accountId = account;
    m.fileId = "/team/Team.kdbx";
    m.displayPath = "/team/Team.kdbx";
    r.source = DatabaseSource::cloudSource(m);
    return r;
}

TEST_F(RowStatus, LocalDatabasesByBookmarkManagedCopyAndDocumentsFile) {
    // With a bookmark: reachable, even once the file is gone (the bookmark is what counts).
    auto withBookmark = addFile("Home.kdbx");
    fs::remove(userFiles / "Home.kdbx");
    // Kept only in Calvento's folder: no bookmark by design, opens from its copy there.
    auto appOnly = addFile("AppOnly.kdbx");
    // The lambda edits a copy, so appOnly itself keeps its bookmark and is used afterwards just
    // for its id.
    DatabaseListStore::update([&] {
        auto r = appOnly;
        r.bookmarkData.reset();
        return r;
    }());
    // No bookmark and no copy: nothing to open.
    auto lost = addFile("Lost.kdbx");
    DatabaseListStore::update([&] {
        auto r = lost;
        r.bookmarkData.reset();
        return r;
    }());
    // The bookmark and the managed copy must both go. With either one left, this would repeat one
    // of the two cases above and no access issue would be reported.
    fs::remove(DatabaseListStore::managedCopyURL(lost.id));
    // In the Documents folder, then gone from it.
    writeFile(documents / "Docs.kdbx", kdbxBytes());
    auto docs = DatabaseListStore::add(documents / "Docs.kdbx");
    // The "documents file gone" case rests on this flag, so the test stops here if the store did
    // not recognise the folder.
    ASSERT_TRUE(docs.isDocumentsResident);
    fs::remove(documents / "Docs.kdbx");

    // Built after the files have been removed, so its first refresh already sees the final state
    // on disk.
    DatabaseListViewModel list(environment());
    settle();
    // The two flags are independent: a vanished Documents file sets documentsMissing but leaves
    // hasAccessIssue false, while a lost bookmark and copy do the opposite.
    struct Case {
        const char* name;
        Uuid id;
        bool accessIssue;
        bool documentsMissing;
    } cases[] = {
        {"bookmark", withBookmark.id, false, false},
        {"Calvento's folder only", appOnly.id, false, false},
        {"no bookmark, no copy", lost.id, true, false},
        {"documents file gone", docs.id, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = list.rowStatus(c.id);
        EXPECT_EQ(status.hasAccessIssue, c.accessIssue);
        EXPECT_EQ(status.isDocumentsFileMissing, c.documentsMissing);
        EXPECT_FALSE(status.cloudState);
    }
}

TEST_F(RowStatus, CloudDatabasesByAccountCacheProviderAndSyncAge) {
    // Only alice has a saved account. Her rows show its label, "Alice at Work", whereas bob and
    // carol fall back to the raw account id and count as disconnected.
    CloudAccountStore::save({{"alice", "Alice at Work", "webdav"}});
    auto connected = cloudReference("webdav", "alice");
    // 86400 seconds is exactly 24 hours and still counts as fresh; the stale reference below is
    // one second older at 86401 and gets the warning. The limit itself is therefore inclusive.
    connected.source.cloud->lastSyncedAt = clock.now().advanced(-(86400));
    auto stale = cloudReference("webdav", "alice");
    stale.source.cloud->lastSyncedAt = clock.now().advanced(-(86401));
    stale.source.cloud->fileId = "/team/Stale.kdbx";
    auto gone = cloudReference("ftp", "bob");
    gone.source.cloud->fileId = "/gone.kdbx";
    auto cached = cloudReference("ftp", "bob");
    cached.source.cloud->fileId = "/cached.kdbx";
    // An unrecognised provider still needs a readable name: "box drive" is expected back as "Box
    // Drive".
    auto unknown = cloudReference("box drive", "carol");
    unknown.source.cloud->fileId = "/box.kdbx";
    // These references were never added before, so update also has to store one whose id is new.
    for (const auto& r : {connected, stale, gone, cached, unknown}) DatabaseListStore::update(r);
    // The gone and cached references share provider and account and differ in file id. This file
    // is what makes the second one openable while it stays disconnected.
    writeFile(DatabaseListStore::cloudCacheURL(*cached.source.cloud), kdbxBytes());

    DatabaseListViewModel list(environment());
    settle();
    struct Case {
        const char* name;
        Uuid id;
        const char* provider;
        bool connected;
        std::optional<std::string> warning;
        const char* account;
        bool accessIssue;
    } cases[] = {
        {"synced exactly a day ago", connected.id, "WebDAV", true, std::nullopt, "Alice at Work", false},
        {"synced a second longer ago", stale.id, "WebDAV", true, "Sync older than 24h", "Alice at Work", false},
        {"no account, no cache", gone.id, "FTP", false, "Disconnected", "bob", true},
        {"no account, cached copy", cached.id, "FTP", false, "Disconnected", "bob", false},
        {"unknown provider", unknown.id, "Box Drive", false, "Disconnected", "carol", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = list.rowStatus(c.id);
        // Stops the test before the dereferences below if the row was not treated as a cloud row.
        ASSERT_TRUE(status.cloudState);
        EXPECT_EQ(status.cloudState->providerName, c.provider);
        EXPECT_EQ(status.cloudState->isConnected, c.connected);
        EXPECT_EQ(status.cloudState->warningText, c.warning);
        EXPECT_EQ(status.cloudState->accountLabel, c.account);
        EXPECT_EQ(status.hasAccessIssue, c.accessIssue);
        EXPECT_FALSE(status.isDocumentsFileMissing);
    }
}

TEST_F(RowStatus, StoredKeysMarkersAndTheAllClearDefault) {
    auto current = addFile("Current.kdbx");
    auto legacy = addFile("Legacy.kdbx");
    auto keyless = addFile("Keyless.kdbx");
    // The key for this database is stored further down under the legacy name alone, with nothing
    // under its id, so finding it proves the fallback lookup.
    legacy.legacyKeychainFilename = "Legacy.keychain";
    DatabaseListStore::update(legacy);
    storeKey(KeychainService::compositeKeyAccount(current.id));
    storeKey("compositeKey:Legacy.keychain");
    // The second argument marks a conflict. Three markers with one conflict give a pending count
    // of 3 and a conflict count of 1, so conflicts are included in the total.
    enqueueMarker(current.id, false);
    enqueueMarker(current.id, true);
    enqueueMarker(current.id, false);

    DatabaseListViewModel list(environment());
    settle();
    EXPECT_TRUE(list.rowStatus(current.id).hasStoredKey);
    EXPECT_TRUE(list.rowStatus(legacy.id).hasStoredKey) << "found under the legacy name";
    EXPECT_FALSE(list.rowStatus(keyless.id).hasStoredKey);
    EXPECT_EQ(list.rowStatus(current.id).pendingUploadCount, 3);
    EXPECT_EQ(list.rowStatus(current.id).pendingUploadConflictCount, 1);
    EXPECT_EQ(list.rowStatus(keyless.id).pendingUploadCount, 0);
    // An id the list does not hold yields a default status, so callers need no separate check for
    // a missing entry.
    EXPECT_EQ(list.rowStatus(Uuid::random()), DatabaseRowStatus{});
}

TEST_F(RowStatus, ProbesRunOnTheWorkersAndAnEqualRefreshNotifiesNothing) {
    auto home = addFile("Home.kdbx");
    auto environment = this->environment();
    int probes = 0;
    // The original probe is copied out before the member is replaced, and the wrapper holds that
    // copy. Calling through the member instead would make the wrapper call itself without end.
    auto exists = environment.probes.keychainItemExists;
    environment.probes.keychainItemExists = [&, exists](const std::string& account) {
        ++probes;
        return exists(account);
    };
    DatabaseListViewModel list(environment);
    // Construction merely queues the refresh as one job. Until settle() runs it the model reports
    // that it is refreshing, the map is empty and the probe has not been called.
    EXPECT_TRUE(list.isRefreshingRowStatuses());
    EXPECT_EQ(probes, 0) << "the keyring is never asked on the main thread";
    EXPECT_TRUE(list.rowStatuses().empty());
    EXPECT_EQ(workers.pendingCount(), 1u);
    settle();
    EXPECT_FALSE(list.isRefreshingRowStatuses());
    EXPECT_EQ(list.rowStatuses().count(home.id), 1u);

    // The counters are attached after the first settle, so the initial fill is not counted. The
    // reload then recomputes equal values, and equal values must not notify, or views would redraw
    // for nothing.
    PropertyCounter statuses(list.registrar, "rowStatuses");
    PropertyCounter databases(list.registrar, "databases");
    list.reload();
    settle();
    EXPECT_EQ(statuses.count, 0);
    EXPECT_EQ(databases.count, 0);

    // A key stored meanwhile shows at the next refresh, once.
    storeKey(KeychainService::compositeKeyAccount(home.id));
    list.refreshRowStatuses();
    settle();
    // The refresh replaces the whole map in one step, hence one notification.
    EXPECT_EQ(statuses.count, 1);
    EXPECT_TRUE(list.rowStatus(home.id).hasStoredKey);
}

}  // namespace
}  // namespace tessaly::testing
