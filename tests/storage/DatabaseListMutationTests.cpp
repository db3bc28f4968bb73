/*
 * Drives the database list store through its adds, updates, moves, removals and bookmark renewals,
 * and checks the list file on disk along with managed copies, cached cloud files and shared
 * defaults. The fixture swaps two hooks of the store's environment for recorders, so keychain
 * deletions and identity removals end up in vectors that a test can compare. A test usually builds
 * references, calls the store's static functions and reads the list back with load(). The failure
 * tests hold the list lock or limit the file size within a block, then look for traces of the
 * refused change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <thread>

#include "StorageTestSupport.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"

using tessaly::storage::Bookmark;

using namespace tessaly;
using Store = DatabaseListStore;

class DatabaseListMutationTest : public StorageTest {
protected:
    void SetUp() override {
        // The base set-up goes first, so that nothing it puts in place can overwrite the two hooks
        // set below.
        StorageTest::SetUp();
        // Both hooks capture this and are good only while the fixture lives. A test may replace
        // one, as the keyring test does, and the matching vector then stays empty.
        Store::environment().deleteKeychainItem = [this](const std::string& account) { deletedAccounts.push_back(account); };
        Store::environment().removeCredentialIdentities = [this](const Uuid& id, bool wasActive) {
            identityRemovals.emplace_back(id, wasActive);
        };
    }

    // Reads the list from the store on each call, so the result shows the stored order and not
    // that of references a test still holds.
    std::vector<std::string> filenames() {
        std::vector<std::string> out;
        for (const auto& r : Store::load()) out.push_back(r.filename);
        return out;
    }

    // Lists the file, then replaces it, so that the stored bookmark is stale.
    DatabaseReference addWithStaleBookmark(const fs::path& file) {
        writeFile(file, "a");
        const auto r = Store::add(file);
        // The rename puts a different file behind the same path. Writing into the old file would
        // leave it the same file and the bookmark current. The returned reference was taken before
        // this and so still carries the old bookmark.
        writeFile(userFiles / "new", "replaced");
        fs::rename(userFiles / "new", file);
        return r;
    }

    // Kept in call order: the removal test compares the order of the accounts too.
    std::vector<std::string> deletedAccounts;
    // The flag tells whether the database was the active AutoFill one when its identities were to
    // be removed.
    std::vector<std::pair<Uuid, bool>> identityRemovals;
};

TEST_F(DatabaseListMutationTest, AddingAPickedFileBookmarksItAndKeepsAManagedCopy) {
    const auto file = userFiles / "Personal.kdbx";
    writeFile(file, kdbxLike());
    const auto r = Store::add(file);
    EXPECT_EQ(r.filename, "Personal.kdbx");
    EXPECT_TRUE(r.autoFillEnabled);
    EXPECT_FALSE(r.isDocumentsResident);
    EXPECT_EQ(r.addedAt, now);
    // The returned reference must equal the stored one in full, so a caller can go on with it
    // without loading the list again.
    EXPECT_EQ(Store::load(), std::vector{r});
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), kdbxLike());
    EXPECT_EQ(Store::resolvedLocalURL(r), file);

    // The same file again, also through a symbolic link, is a duplicate.
    fs::create_directory_symlink(userFiles, root / "link");
    // The folder is linked, not the file, so the two paths differ as text although they lead to
    // one file. A comparison of path strings would let the second one through.
    for (const auto& path : {file, root / "link" / "Personal.kdbx"}) {
        try {
            Store::add(path);
            ADD_FAILURE() << "added twice";
        } catch (const Store::AddDatabaseError& e) {
            EXPECT_EQ(e.code(), Store::AddDatabaseErrorCode::duplicateFile);
            EXPECT_EQ(e.existingReferenceID, r.id);
            // The message uses the display name, so the extension is gone: "Personal.kdbx" shows
            // as "Personal".
            EXPECT_STREQ(e.what(), "\u201CPersonal\u201D is already in your database list.");
        }
    }
    EXPECT_EQ(Store::load().size(), 1u);

    // The same call on a file in the documents folder sets the flag that was false for the file in
    // userFiles above.
    writeFile(documents / "Docs.kdbx", kdbxLike());
    EXPECT_TRUE(Store::add(documents / "Docs.kdbx").isDocumentsResident);
}

// What the user picks may be anything: only a regular file is read, without waiting on
// it, and a refused pick lists nothing and copies nothing.
TEST_F(DatabaseListMutationTest, APickThatIsNoReadableFileIsRefusedBeforeAnythingIsWritten) {
    const auto folder = userFiles / "Folder.kdbx";
    fs::create_directory(folder);
    const auto fifo = userFiles / "Pipe.kdbx";
    // Opening a FIFO for reading blocks until a writer comes, and none does here, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = userFiles / "Zero.kdbx";
    // Reading this device never reaches an end. The link also makes sure that the check looks at
    // the target and not at the link.
    fs::create_symlink("/dev/zero", zero);
    for (const auto& picked : {folder, fifo, zero}) {
        EXPECT_FALSE(hasDatabaseSignature(picked)) << picked;
        EXPECT_THROW(Store::add(picked), storage::FileError) << picked;
    }
    // A regular file larger than any database is refused before a byte of it is read (sparse here).
    const auto huge = userFiles / "Huge.kdbx";
    // The file starts as a plausible database and is then stretched to one byte over the limit, so
    // its size is the only ground left for refusing it.
    writeFile(huge, kdbxLike());
    fs::resize_file(huge, storage::maxReadableFileSize + 1);
    try {
        Store::add(huge);
        ADD_FAILURE() << "added";
    } catch (const storage::FileError& e) {
        EXPECT_EQ(e.errorNumber(), EFBIG);
    }
    EXPECT_FALSE(fs::exists(Store::listURL()));
    // The folder itself may exist or not; what counts is that it holds no copy.
    EXPECT_FALSE(fs::exists(Store::databasesFolder()) && !fs::is_empty(Store::databasesFolder()));

    // A name in another encoding than UTF-8 cannot be kept in the list as text.
    const std::string latin1 = "Caf\xE9.kdbx";
    // The byte 0xE9 would open a three-byte UTF-8 sequence, but a full stop follows it in place of
    // a continuation byte, so the name cannot be valid UTF-8.
    writeFile(userFiles / latin1, kdbxLike());
    // The four ways to add take the name from different places: a path, a finished reference or
    // the cloud file's own name. Each has to refuse it with the same code.
    const std::pair<const char*, std::function<void()>> adds[] = {
        {"add", [&] { Store::add(userFiles / latin1); }},
        {"addCreatedLocal", [&] { Store::addCreatedLocal(makeReference(latin1)); }},
        {"addAppOnlyCreatedLocal", [&] { Store::addAppOnlyCreatedLocal(makeReference(latin1), toBytes("x")); }},
        {"addCloud", [&] { Store::addCloud("ftp", "account", {"/" + latin1, latin1, "/" + latin1, {}, {}, {}}); }},
    };
    for (const auto& [name, add] : adds) {
        try {
            add();
            ADD_FAILURE() << name << " added it";
        } catch (const Store::AddDatabaseError& e) {
            EXPECT_EQ(e.code(), Store::AddDatabaseErrorCode::filenameNotUTF8) << name;
        }
    }
    EXPECT_FALSE(fs::exists(Store::listURL()));
    EXPECT_FALSE(fs::exists(Store::databasesFolder()) && !fs::is_empty(Store::databasesFolder()));
}

// A list that cannot be written is reported by every change, which then leaves nothing
// behind: no reference, no managed copy, no other side effect.
TEST_F(DatabaseListMutationTest, EveryChangeReportsAListThatCannotBeSaved) {
    auto listed = makeReference("Listed.kdbx");
    listed.legacyKeychainFilename = "Listed.kdbx";
    auto second = makeReference("Second.kdbx");
    ASSERT_TRUE(Store::save({listed, second}));
    // The exact text is kept, so that even a rewrite with equal contents but another layout would
    // show.
    const std::string before = readText(Store::listURL());
    const auto file = userFiles / "Picked.kdbx";
    writeFile(file, kdbxLike());

    // Each entry must really alter the list, since a change to the value already stored may skip
    // the save and then has nothing to report. That is why "listed" has a legacy keychain name to
    // clear, and why the move puts the second entry before the first.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"add", [&] { Store::add(file); }},
        {"addCreatedLocal", [&] { Store::addCreatedLocal(makeReference("Created.kdbx")); }},
        {"addAppOnlyCreatedLocal", [&] { Store::addAppOnlyCreatedLocal(makeReference("App.kdbx"), toBytes("x")); }},
        {"addCloud", [&] { Store::addCloud("webdav", "account", {"id", "Cloud.kdbx", "/Cloud.kdbx", {}, {}, {}}); }},
        {"update", [&] { Store::update(makeReference("Other.kdbx")); }},
        {"move", [&] { Store::move({1}, 0); }},
        {"setReadOnly", [&] { Store::setReadOnly(listed.id, true); }},
        {"setAutoFillEnabled", [&] { Store::setAutoFillEnabled(listed.id, false); }},
        {"recordOpened", [&] { Store::recordOpened(listed.id, Date{5}); }},
        {"clearLegacyKeychainFilename", [&] { Store::clearLegacyKeychainFilename(listed.id); }},
    };
    for (const auto& [name, change] : changes) {
        // The limit lives for one pass of the loop, so the checks after the loop run without it.
        FileSizeLimit limit(1);
        EXPECT_THROW(change(), Store::ListSaveError) << name;
    }
    EXPECT_EQ(readText(Store::listURL()), before);
    EXPECT_FALSE(fs::exists(Store::databasesFolder()) && !fs::is_empty(Store::databasesFolder()));
    // Turning AutoFill off removes identities when it succeeds; after a failed save the database
    // is still listed with AutoFill on and needs them.
    EXPECT_TRUE(identityRemovals.empty());
}

TEST_F(DatabaseListMutationTest, ATwinWhoseBookmarkNoLongerResolvesIsNoDuplicate) {
    const auto file = userFiles / "A.kdbx";
    writeFile(file, "x");
    auto stale = makeReference("A.kdbx");
    stale.bookmarkData = Bytes{'C', 'V', 'B', 'M', 1};  // cut short
    // An id that was never listed is appended, which places the broken twin in the list without a
    // check for duplicates.
    Store::update(stale);
    Store::add(file);
    // The filenames are equal, but the old bookmark leads to no file, so there is nothing to match
    // the picked file against and both entries stay.
    EXPECT_EQ(Store::load().size(), 2u);
}

// What counts as a duplicate depends on where the database is kept: app-only ones clash by
// filename, those in a user file by the file itself, and cloud ones by their remote identity.
TEST_F(DatabaseListMutationTest, CreatedDatabasesAreCheckedForDuplicates) {
    auto appOnly = makeReference("Vault.kdbx");
    Store::addAppOnlyCreatedLocal(appOnly, toBytes("bytes"));
    EXPECT_EQ(readText(Store::managedCopyURL(appOnly.id)), "bytes");

    try {
        // The two names differ only in case, so the comparison has to ignore it.
        Store::addAppOnlyCreatedLocal(makeReference("vault.kdbx"), toBytes("other"));
        ADD_FAILURE();
    } catch (const Store::AddDatabaseError& e) {
        EXPECT_EQ(e.code(), Store::AddDatabaseErrorCode::duplicateCreatedFilename);
        EXPECT_STREQ(e.what(), "\u201Cvault.kdbx\u201D is already used by a Calvento-only database.");
    }

    // A database kept in a user file never clashes by name.
    const auto userFile = userFiles / "Other.kdbx";
    writeFile(userFile, "x");
    auto inUserFile = makeReference("other.kdbx");
    inUserFile.bookmarkData = Bookmark::create(userFile);
    Store::addCreatedLocal(inUserFile);
    // "other.kdbx" is already listed, but with a bookmark to a user file, so the app-only name is
    // still free.
    Store::addAppOnlyCreatedLocal(makeReference("Other.kdbx"), toBytes("y"));

    // Here the name is new and the file is not: the bookmark leads to the file that "other.kdbx"
    // already uses.
    auto again = makeReference("again.kdbx");
    again.bookmarkData = Bookmark::create(userFile);
    EXPECT_THROW(Store::addCreatedLocal(again), Store::AddDatabaseError);

    const auto cloud = makeCloudReference("Remote.kdbx", "webdav", "acct", "/r.kdbx");
    Store::addCreatedCloud(cloud);
    try {
        // Provider, account and remote path match the listed entry, so the new name does not help.
        // The error carries the id of the listed entry but the filename of the refused one.
        Store::addCreatedCloud(makeCloudReference("New name.kdbx", "webdav", "acct", "/r.kdbx"));
        ADD_FAILURE();
    } catch (const Store::AddDatabaseError& e) {
        EXPECT_EQ(e.existingReferenceID, cloud.id);
        EXPECT_EQ(e.filename, "New name.kdbx");
    }
    // The four are Vault, other, Other and Remote; the three refused ones left no entry.
    EXPECT_EQ(Store::load().size(), 4u);
}

TEST_F(DatabaseListMutationTest, AddingACloudFileTwiceGivesTheListedReference) {
    const CloudFile file{"id-1", "Team.kdbx", "/shared/Team.kdbx", false, Date{42}, {}};
    const auto first = Store::addCloud("ftp", "me@host", file);
    EXPECT_EQ(first.filename, "Team.kdbx");
    ASSERT_TRUE(first.source.cloud);
    EXPECT_EQ(first.source.cloud->displayPath, "/shared/Team.kdbx");
    EXPECT_EQ(first.source.cloud->remoteModifiedAt, Date{42});
    // Unlike addCreatedCloud, which throws for a listed remote file, addCloud hands back the
    // reference already there, so picking a file again simply leads to its entry.
    EXPECT_EQ(Store::addCloud("ftp", "me@host", file), first);
    EXPECT_EQ(Store::load().size(), 1u);
}

TEST_F(DatabaseListMutationTest, UpdateReplacesInPlaceOrAppends) {
    auto a = makeReference("A.kdbx"), b = makeReference("B.kdbx");
    Store::update(a);
    Store::update(b);
    a.nickname = "Renamed";
    // The entry is found by its id, since the nickname has changed by now, and it keeps its place
    // before B instead of moving to the end.
    Store::update(a);
    EXPECT_EQ(filenames(), (std::vector<std::string>{"A.kdbx", "B.kdbx"}));
    EXPECT_EQ(Store::load()[0].nickname, "Renamed");
}

TEST_F(DatabaseListMutationTest, CloudSyncStateIsACompareAndSetOnTheRevision) {
    auto r = makeCloudReference("C.kdbx", "webdav", "a", "/c");
    Store::update(r);
    // This is the state a sync run would start from. It is a copy, so it stays at the old revision
    // when the stored record moves on.
    const auto base = *r.source.cloud;
    const auto applied = Store::updateCloudSyncMetadata(r.id, base, [](CloudSyncMetadata& m) { m.remoteRev = "2"; });
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->source.cloud->remoteRev, "2");

    // Started from the old revision: the stored record wins and nothing is written.
    const auto refused = Store::updateCloudSyncMetadata(r.id, base, [](CloudSyncMetadata& m) { m.remoteRev = "3"; });
    // A refusal still returns a reference: the stored one, with revision "2", from which the
    // caller can see what won. An empty result is left for an id that is not listed, as in the
    // last check.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->source.cloud->remoteRev, "2");
    EXPECT_EQ(Store::revisionFingerprint(base), "\x1F");
    EXPECT_FALSE(Store::updateCloudSyncMetadata(Uuid::random(), base, [](CloudSyncMetadata&) {}));
}

TEST_F(DatabaseListMutationTest, TurningAutoFillOffMovesTheActiveDatabaseAndQueuesTheIdentityRemoval) {
    auto active = makeReference("Active.kdbx"), older = makeReference("Older.kdbx"), newer = makeReference("Newer.kdbx");
    older.lastOpenedAt = Date{10};
    newer.lastOpenedAt = Date{20};
    Store::save({active, older, newer});
    // Opening a database with AutoFill on also makes it the active one, which the rest of this
    // test builds on.
    Store::recordOpened(active.id, Date{30});
    EXPECT_EQ(Store::sharedDefaults()->string(Store::activeAutoFillDatabaseIDKey), active.id.string());

    Store::setAutoFillEnabled(active.id, true);  // already on: nothing
    EXPECT_TRUE(identityRemovals.empty());

    Store::setAutoFillEnabled(active.id, false);
    // Of the two databases left with AutoFill on, the one opened last takes over: newer at 20
    // beats older at 10.
    EXPECT_EQ(Store::sharedDefaults()->string(Store::activeAutoFillDatabaseIDKey), newer.id.string());
    ASSERT_EQ(identityRemovals.size(), 1u);
    EXPECT_EQ(identityRemovals[0], std::make_pair(active.id, true));

    // The older one is not active at this point, so its removal is recorded with false and the
    // newer one stays active.
    Store::setAutoFillEnabled(older.id, false);
    Store::setAutoFillEnabled(newer.id, false);  // no replacement left
    // With no candidate left the key is taken out altogether, so no id of a switched-off database
    // stays behind.
    EXPECT_EQ(Store::sharedDefaults()->string(Store::activeAutoFillDatabaseIDKey), std::nullopt);
    EXPECT_EQ(identityRemovals.back(), std::make_pair(newer.id, true));
    EXPECT_EQ(identityRemovals[1], std::make_pair(older.id, false));
}

TEST_F(DatabaseListMutationTest, MoveReordersLikeTheListView) {
    struct Case {
        std::set<std::size_t> offsets;
        std::size_t destination;
        std::string expected;
    };
    // The destination counts positions before anything is lifted out. For {0, 2} to 4, A and C
    // leave B and D; two of the lifted entries stood before 4, so they go in at 2, giving BDAC. In
    // the last case offset 9 does not exist and is passed over, and 99 is cut back to the end,
    // giving BCDA.
    const Case cases[] = {{{0, 2}, 4, "BDAC"}, {{3}, 0, "DABC"}, {{0}, 2, "BACD"}, {{1}, 1, "ABCD"}, {{0, 9}, 99, "BCDA"}};
    for (const auto& c : cases) {
        // Each case starts from a fresh ABCD, so one move does not carry over into the next.
        Store::save({makeReference("A"), makeReference("B"), makeReference("C"), makeReference("D")});
        Store::move(c.offsets, c.destination);
        std::string order;
        for (const auto& name : filenames()) order += name;
        EXPECT_EQ(order, c.expected) << c.destination;
    }
}

TEST_F(DatabaseListMutationTest, RecordingAnUnlockClearsTheRelinkFlagAndLeavesAutoFillOffAlone) {
    auto off = makeReference("Off.kdbx");
    off.autoFillEnabled = false;
    off.hasUnverifiedRelink = true;
    off.legacyKeychainFilename = "Off.kdbx";
    Store::save({off});
    Store::recordOpened(off.id, Date{77});
    const auto stored = Store::load()[0];
    EXPECT_EQ(stored.lastOpenedAt, Date{77});
    EXPECT_FALSE(stored.hasUnverifiedRelink);
    // The unlock time is recorded even with AutoFill off, but the database must not become the
    // active one, as it does when AutoFill is on.
    EXPECT_EQ(Store::sharedDefaults()->string(Store::activeAutoFillDatabaseIDKey), std::nullopt);

    Store::clearLegacyKeychainFilename(off.id);
    EXPECT_FALSE(Store::load()[0].legacyKeychainFilename);
    Store::setReadOnly(off.id, true);
    EXPECT_TRUE(Store::load()[0].isReadOnly);
}

TEST_F(DatabaseListMutationTest, RemovingADatabaseRemovesEverythingKeptForIt) {
    auto local = makeReference("Local.kdbx");
    local.legacyKeychainFilename = "Legacy.kdbx";
    auto cloud = makeCloudReference("Cloud.kdbx", "ftp", "acct", "/c.kdbx");
    // The user's file has the same name as the listed database, so a removal that went by filename
    // in the wrong folder would show in the last check on it.
    const auto userFile = userFiles / "Local.kdbx";
    writeFile(userFile, "users own file");
    local.bookmarkData = Bookmark::create(userFile);
    Store::save({local, cloud});
    // Makes this database the active one, so the removal also has to clear the shared default and
    // report its identities with true.
    Store::recordOpened(local.id, Date{5});
    Store::writeManagedCopy(toBytes("managed"), local);
    Store::cacheDatabaseCopy(toBytes("cached"), cloud);
    writeFile(Store::backupsFolder(local.id) / "20240101-000000-000000.kdbx", "backup");
    writeFile(PendingUploadQueue::folder(local.id) / "marker.json", "{}");

    ASSERT_TRUE(Store::remove(local.id));
    EXPECT_EQ(filenames(), std::vector<std::string>{"Cloud.kdbx"});
    // Two accounts can hold a key for one database: the one named by its id, deleted first, and an
    // older one named by the legacy filename.
    EXPECT_EQ(deletedAccounts, (std::vector<std::string>{"compositeKey:" + local.id.string(), "compositeKey:Legacy.kdbx"}));
    EXPECT_FALSE(fs::exists(Store::managedCopyURL(local.id)));
    EXPECT_FALSE(fs::exists(Store::backupsFolder(local.id)));
    EXPECT_FALSE(fs::exists(PendingUploadQueue::folder(local.id)));
    EXPECT_EQ(Store::sharedDefaults()->string(Store::activeAutoFillDatabaseIDKey), std::nullopt);
    EXPECT_EQ(identityRemovals, (std::vector<std::pair<Uuid, bool>>{{local.id, true}}));
    EXPECT_EQ(readText(userFile), "users own file");

    ASSERT_TRUE(Store::remove(cloud.id));
    // The cached copy is located from the cloud metadata and not from the reference's id, so it
    // needs a removal of its own.
    EXPECT_FALSE(fs::exists(Store::cloudCacheURL(*cloud.source.cloud)));
    EXPECT_TRUE(Store::load().empty());
}

TEST_F(DatabaseListMutationTest, ARemovalWhoseSaveFailsDeletesNothing) {
    auto r = makeReference("Keep.kdbx");
    Store::save({r});
    Store::writeManagedCopy(toBytes("managed"), r);
    {
        FileSizeLimit limit(1);
        // A failed save makes remove return false, where the other changes throw ListSaveError;
        // callers have to look at the result.
        EXPECT_FALSE(Store::remove(r.id));
    }
    EXPECT_EQ(Store::load().size(), 1u);
    EXPECT_TRUE(deletedAccounts.empty());
    EXPECT_TRUE(identityRemovals.empty());
    // The saved list has to come before the deletions: in the other order a failed save would
    // leave an entry whose copy and keys are gone.
    EXPECT_EQ(readText(Store::managedCopyURL(r.id)), "managed");
}

// A stopped keyring daemon answers only after its timeout: the list's lock, which the
// AutoFill provider and every other list change wait for, is let go before it is asked.
TEST_F(DatabaseListMutationTest, TheKeyringIsAskedOnlyOnceTheListIsFree) {
    auto first = makeReference("First.kdbx");
    // The legacy name gives this database two keychain accounts, while the second one has a single
    // account. The counts below, 2 and then 3, follow from that.
    first.legacyKeychainFilename = "First.kdbx";
    const auto second = makeReference("Second.kdbx");
    Store::save({first, second});
    std::vector<bool> freeWhenAsked;
    // Takes the place of the fixture's recorder and tests the lock at the moment of each deletion,
    // which a check after remove() could not show.
    Store::environment().deleteKeychainItem = [&](const std::string&) { freeWhenAsked.push_back(listLockIsFree()); };

    ASSERT_TRUE(Store::remove(first.id));
    EXPECT_EQ(freeWhenAsked, (std::vector<bool>{true, true})) << "both accounts, each outside the lock";

    std::vector<Store::Work> handedOver;
    // With a runner, remove hands the slow deletions over as one piece of work and returns without
    // doing them; running that work is then up to the runner.
    ASSERT_TRUE(Store::remove(second.id, [&](Store::Work work) {
        EXPECT_TRUE(listLockIsFree()) << "a worker starting at once must find the list free";
        handedOver.push_back(std::move(work));
    }));
    EXPECT_EQ(freeWhenAsked.size(), 2u) << "the runner's deletes wait for it";
    ASSERT_EQ(handedOver.size(), 1u);
    handedOver.front()();
    EXPECT_EQ(freeWhenAsked.size(), 3u);
    EXPECT_TRUE(Store::load().empty());
}

// A holder that never lets go (a stopped process, or a thread of this one stuck in a
// change) fails the change after the limit with a clear error, and nothing of it happens.
TEST_F(DatabaseListMutationTest, AListThatStaysLockedFailsTheChangeAfterItsLimit) {
    const auto kept = makeReference("Kept.kdbx");
    ASSERT_TRUE(Store::save({kept}));
    Store::writeManagedCopy(toBytes("managed"), kept);
    const std::string listBefore = readText(Store::listURL());
    // With no time to wait, a taken lock is reported at once and the test does not have to sit out
    // the usual limit.
    StoreWaitLimit limit(std::chrono::milliseconds(0));

    auto expectRefused = [&](const char* holder) {
        try {
            Store::remove(kept.id);
            ADD_FAILURE() << "removed beside " << holder;
        } catch (const storage::FileError& e) {
            EXPECT_EQ(e.code(), storage::FileErrorCode::lockUnavailable) << holder;
            EXPECT_EQ(e.errorNumber(), ETIMEDOUT) << holder;
            EXPECT_NE(std::string(e.what()).find("The database list is busy"), std::string::npos) << e.what();
        }
        EXPECT_EQ(readText(Store::listURL()), listBefore) << holder;
        EXPECT_EQ(readText(Store::managedCopyURL(kept.id)), "managed") << holder;
        EXPECT_TRUE(deletedAccounts.empty()) << holder;
        EXPECT_TRUE(identityRemovals.empty()) << holder;
    };
    {
        // Takes the lock file directly and not through the store's guard, as a separate program
        // would.
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        expectRefused("another program");
    }
    {
        // One promise tells that the thread has the lock, the other lets it go. Without the first,
        // remove could run before the thread has locked anything, and would succeed.
        std::promise<void> holding, letGo;
        std::thread stuck([&] {
            storage::StoreLockGuard lock;
            holding.set_value();
            letGo.get_future().wait();
        });
        holding.get_future().wait();
        expectRefused("another thread");
        // Has to come before the join, because the thread waits for this with the lock held.
        letGo.set_value();
        stuck.join();
    }
    // The zero limit is still in force, which shows that a free lock needs no waiting at all.
    ASSERT_TRUE(Store::remove(kept.id)) << "free again";
    EXPECT_TRUE(Store::load().empty());
}

// A lookup renews a stale bookmark on the way; a list kept locked leaves the renewal for the
// next lookup, and the file is still found.
TEST_F(DatabaseListMutationTest, AStaleBookmarkStillFindsItsFileWhileTheListStaysLocked) {
    const auto file = userFiles / "A.kdbx";
    const auto r = addWithStaleBookmark(file);
    const std::string listBefore = readText(Store::listURL());
    {
        StoreWaitLimit limit(std::chrono::milliseconds(0));
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        std::optional<Store::LocalDatabaseFileLocation> location;
        EXPECT_NO_THROW(location = Store::localFileLocation(r));
        EXPECT_EQ(location, (Store::LocalDatabaseFileLocation{Store::LocalDatabaseFileLocation::Kind::available, file}));
        // An unchanged list shows that the location above was found without the renewal being
        // stored.
        EXPECT_EQ(readText(Store::listURL()), listBefore);
    }
    // The result is dropped on purpose; the call is made for its side effect on the stored
    // bookmark.
    Store::localFileLocation(r);
    EXPECT_NE(readText(Store::listURL()), listBefore) << "renewed once the list is free";
}

TEST_F(DatabaseListMutationTest, BookmarkRefreshesNeverBringBackARemovedDatabase) {
    const auto file = userFiles / "A.kdbx";
    // A caller still holds the reference.
    const auto r = addWithStaleBookmark(file);
    ASSERT_TRUE(Store::remove(r.id));
    // The lookup works from the reference passed in, so it still finds the file, and the stale
    // bookmark tempts it to write a renewed one for an entry that is gone.
    EXPECT_EQ(Store::localFileLocation(r)->url, file);
    Store::setKeyFileBookmark(Bookmark::create(file), r);
    EXPECT_TRUE(Store::load().empty());
    // A whole-record update from a stale holder does not list it again either.
    Store::update(r);
    // An unknown id is otherwise appended by update, as other tests here rely on, so a removed id
    // has to be told apart from one that was never listed.
    EXPECT_TRUE(Store::load().empty());
}

TEST_F(DatabaseListMutationTest, ARecoveredBookmarkIsRefusedWhenAnotherDatabaseHasTheFile) {
    const auto file = documents / "Docs.kdbx";
    writeFile(file, kdbxLike());
    auto owner = makeReference("Docs.kdbx");
    owner.isDocumentsResident = true;
    owner.bookmarkData = Bookmark::create(file);
    auto other = makeReference("Docs.kdbx");
    other.isDocumentsResident = true;
    Store::save({owner, other});
    // Both entries have the same filename, and only the bookmark shows that the file belongs to
    // the owner. Accepting it here would make two entries write to one file.
    EXPECT_FALSE(Store::storeRecoveredBookmark(other.id, Bookmark::create(file), file));
    EXPECT_FALSE(Store::load()[1].bookmarkData);
    // The owner's own file is no clash with itself, while an id that is not listed is refused, so
    // that a recovery cannot create an entry.
    EXPECT_TRUE(Store::storeRecoveredBookmark(owner.id, Bookmark::create(file), file));
    EXPECT_FALSE(Store::storeRecoveredBookmark(Uuid::random(), Bookmark::create(file), file));
}

TEST_F(DatabaseListMutationTest, FilenamesComeFromTheLastPathComponent) {
    EXPECT_EQ(Store::filenameForURL("/a/b/Vault.kdbx"), "Vault.kdbx");
    // Neither an empty path nor the root has a last component, so a fixed name stands in and the
    // filename is not left empty.
    EXPECT_EQ(Store::filenameForURL(""), "database.kdbx");
    EXPECT_EQ(Store::filenameForURL("/"), "database.kdbx");
}
