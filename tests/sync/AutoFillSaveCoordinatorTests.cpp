/*
 * Runs AutoFill saves against files on disk and checks what they leave behind: the container copy,
 * the queued markers, the backups and the announcements to other processes. The fixture writes one
 * database holding the entry "old" both as the user's file and as the container copy, and passes
 * the coordinator an Environment whose functions a test replaces to make a step fail or to act
 * between two steps. A save is given the digest of the bytes it started from, which is how
 * conflicts and chains of saves are told apart. Announcements count once announcements() has
 * pumped the observer and run the main queue. The last test stands apart and filters a tree in
 * memory.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Tessaly/editing/EntryEdit.hpp"
#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/PendingUploadNotification.hpp"
#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"
#include "sync/AutoFillTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using Coordinator = AutoFillSaveCoordinator;
using Queue = PendingUploadQueue;
using storage::readWholeFile;

// State shared by the save tests. A test may change reference, original, key, now or env before it
// calls save(), which reads them at the moment of the call.
class AutoFillSaveTest : public StorageTest {
protected:
    // The failure table calls this again on the same object for each of its cases, so whatever a
    // case may change has to be set anew here: original, reference, env, the recorded refreshes
    // and the observer.
    void SetUp() override {
        StorageTest::SetUp();
        original = databaseWith({"old"}, key);
        userFile = userFiles / "Vault.kdbx";
        writeFile(userFile, std::string(original.begin(), original.end()));
        reference = makeReference("Vault.kdbx");
        // Made once the file exists. Through this reference a test can later have a pending change
        // applied to the user's own file.
        reference.bookmarkData = storage::Bookmark::create(userFile);
        writeCopy(original);
        ASSERT_TRUE(DatabaseListStore::save({reference}));

        env = Coordinator::Environment::live();
        // Reads the member at each call, so a test that moves now forward changes the time of the
        // next marker. A fixed time also lets a marker be compared as a whole.
        env.now = [this] { return now; };
        // Takes the place of the identity store: one element for each refresh, with the titles in
        // the order they were handed over. An empty list therefore means that no refresh took
        // place.
        env.populateCredentialStore = [this](const Uuid& id, const std::vector<KPEntryConstPtr>& entries) {
            std::vector<std::string> titles;
            for (const auto& e : entries) titles.push_back(e->title);
            refreshed.emplace_back(id, titles);
        };
        refreshed.clear();
        announced = 0;
        // Replacing the optional destroys the observer of an earlier SetUp, so that one save is
        // not counted by two of them.
        observer.emplace(container, main, [this] { ++announced; });
    }

    // Worked out anew at each call because tests replace reference: a local database has its copy
    // under databases/, a cloud one under cloud-cache/.
    fs::path copyURL() const { return DatabaseListStore::copyLocation(reference); }
    Bytes copyBytes() const { return readWholeFile(copyURL()); }
    void writeCopy(const Bytes& bytes) const { writeFile(copyURL(), std::string(bytes.begin(), bytes.end())); }

    Coordinator::SaveResult save(const std::vector<std::string>& titles, const Bytes& openTime) {
        return Coordinator::save(draftWith(titles), reference, key, openTime, env);
    }

    // How many announcements reached this process since the last call.
    int announcements() {
        // A timeout of zero takes what has arrived without waiting for more. The callback goes
        // through main, so the counter moves in runUntilIdle and has to be read after it.
        while (observer->pump(0)) {
        }
        main.runUntilIdle();
        return std::exchange(announced, 0);
    }

    // A finished marker of an earlier AutoFill save that left `bytes` in the container copy.
    Queue::StoredMarker earlierMarker(const Bytes& bytes, const Bytes& base) {
        // Dated a minute before now, so it is older than the marker of the save under test. The
        // digest of the bytes says which version it stands for, the base which version that one
        // grew from.
        Queue::Marker m{reference.id, Queue::ensureInsideContainer(copyURL()), sha512Of(bytes), std::nullopt,
                        now.advanced(-60), false, std::nullopt, base};
        // With false no announcement goes out: the chained test queues such a marker between two
        // counts and still expects one announcement, from the save itself.
        return Queue::enqueue(m, false);
    }

    // Gives nullopt both when no database is active and when the stored text is no id.
    std::optional<Uuid> activeAutoFillID() {
        const auto stored = DatabaseListStore::sharedDefaults()->string(DatabaseListStore::activeAutoFillDatabaseIDKey);
        return stored ? Uuid::parse(*stored) : std::nullopt;
    }

    SymmetricKey key = keyOf("autofill");
    Bytes original;
    fs::path userFile;
    DatabaseReference reference;
    Coordinator::Environment env;
    std::vector<std::pair<Uuid, std::vector<std::string>>> refreshed;
    ManualMainQueue main;
    int announced = 0;
    // Optional because it needs the container, which is there once StorageTest::SetUp has run.
    // Declared after main, it is destroyed before the queue it was given.
    std::optional<pendingupload::EnqueuedObserver> observer;
};

TEST_F(AutoFillSaveTest, LocalSaveWritesTheManagedCopyAndQueuesItOnce) {
    // The database has a recycle bin with an entry in it, named by the metadata only.
    auto tree = treeWith({"old", "new"});
    auto bin = KPGroup::make(Uuid::random(), "Recycle Bin");
    KPEntry deleted;
    deleted.id = Uuid::random();
    deleted.title = "deleted";
    bin->entries.push_back(deleted);
    tree->groups.push_back(bin);
    KPMeta meta;
    // The tree itself does not say which group is the bin. If the save did not carry this id over
    // to the saved root, "deleted" would turn up among the refreshed titles below.
    meta.recycleBinUUID = bin->id;
    const DatabaseDraft draft(*tree, meta, SymmetricKey::random());

    const auto result = Coordinator::save(draft, reference, key, sha512Of(original), env);

    ASSERT_TRUE(result.ifSaved());
    const auto& outcome = *result.ifSaved();
    EXPECT_TRUE(outcome.enqueuedPendingUpload);
    const Bytes written = copyBytes();
    EXPECT_EQ(outcome.newSHA512, sha512Of(written));
    EXPECT_EQ(titlesIn(written, key), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(readWholeFile(userFile), original) << "the user's own file is the application's to write";
    // Replacing the copy leaves one backup; a save that fails leaves none, as the table further
    // down checks.
    EXPECT_EQ(DatabaseListStore::backupFiles(reference).size(), 1u);

    const auto markers = Queue::markers(reference.id);
    ASSERT_EQ(markers.size(), 1u);
    // A local marker pairs two digests: first that of the new bytes, although the field is called
    // openTimeSHA512, and last that of the version the save started from. The path is relative to
    // the container.
    const Queue::Marker expected{reference.id, "databases/" + reference.id.string() + ".kdbx", outcome.newSHA512,
                                 std::nullopt, now, false, std::nullopt, sha512Of(original)};
    EXPECT_EQ(markers[0].marker, expected);
    EXPECT_EQ(announcements(), 1);

    EXPECT_EQ(activeAutoFillID(), reference.id);
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0].first, reference.id);
    EXPECT_EQ(refreshed[0].second, (std::vector<std::string>{"old", "new"}));
    ASSERT_TRUE(outcome.savedRootGroup);
    EXPECT_EQ(outcome.savedRootGroup->recycleBinUUID, bin->id);
    EXPECT_NE(outcome.savedRootGroup.get(), draft.currentRootGroupStorage().get()) << "a copy the caller may keep";

    // What the application does with it: the user's file becomes the saved version.
    EXPECT_EQ(LocalDatabaseSaver::applyLocalPendingChange(written, *markers[0].marker.baseSHA512, reference),
              LocalDatabaseSaver::PendingChangeResult::applied);
    // The marker's base is the digest of original, which the user's file still holds, so the
    // change goes in as a plain replacement and the file ends up byte for byte like the container
    // copy.
    EXPECT_EQ(readWholeFile(userFile), written);
}

// The versions run from original to the first save to the second. The second save holds the first
// one's change too, so one marker is enough for both, and the first goes together with its
// payload.
TEST_F(AutoFillSaveTest, ChainedSaveSupersedesTheEarlierMarkerAndKeepsItsBase) {
    const auto first = save({"old", "one"}, sha512Of(original));
    ASSERT_TRUE(first.ifSaved());
    EXPECT_EQ(announcements(), 1);
    const Bytes afterFirst = copyBytes();
    const auto firstMarker = Queue::markers(reference.id).at(0);
    // The application had kept its bytes beside it, and another chain waits too.
    Queue::preservePayload(afterFirst, firstMarker);
    // Without a payload on disk at this point, the later check that it is gone would prove
    // nothing.
    ASSERT_TRUE(fs::exists(firstMarker.payloadURL()));
    // Same database and same base, but its digest is not the one the second save starts from. It
    // is no link of this chain, and dropping it would lose its change.
    const auto unrelated = earlierMarker(databaseWith({"elsewhere"}, key), sha512Of(original));
    // The new marker is now 65 seconds younger than the unrelated one, which the checks below
    // expect first in the list.
    now = now.advanced(5);

    // The extension kept the database open: the second save starts from the first's digest.
    const auto second = save({"old", "one", "two"}, first.ifSaved()->newSHA512);
    ASSERT_TRUE(second.ifSaved());

    EXPECT_FALSE(fs::exists(firstMarker.fileURL));
    EXPECT_FALSE(fs::exists(firstMarker.payloadURL()));
    const auto markers = Queue::markers(reference.id);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0].id, unrelated.id);
    EXPECT_EQ(markers[1].marker.openTimeSHA512, second.ifSaved()->newSHA512);
    // The user's file has seen neither save and still holds original. A base naming the first
    // save's digest would not match that file when the change is applied.
    EXPECT_EQ(markers[1].marker.baseSHA512, sha512Of(original)) << "the base of the first save of the chain";
    EXPECT_EQ(announcements(), 1);

    EXPECT_EQ(LocalDatabaseSaver::applyLocalPendingChange(copyBytes(), sha512Of(original), reference),
              LocalDatabaseSaver::PendingChangeResult::applied);
    EXPECT_EQ(titlesIn(readWholeFile(userFile), key), (std::vector<std::string>{"old", "one", "two"}));
}

TEST_F(AutoFillSaveTest, CloudSaveWritesTheCacheFileAndNamesTheRevision) {
    reference = makeCloudReference("Team.kdbx", "webdav", "acct", "/dav/Team.kdbx");
    reference.source.cloud->remoteRev = "rev-7";
    ASSERT_TRUE(DatabaseListStore::save({reference}));
    // The new reference has its copy at another path, so the one SetUp wrote does not serve here.
    writeCopy(original);

    const auto result = save({"old", "cloud"}, sha512Of(original));

    ASSERT_TRUE(result.ifSaved());
    EXPECT_EQ(titlesIn(copyBytes(), key), (std::vector<std::string>{"old", "cloud"}));
    const auto markers = Queue::markers(reference.id);
    ASSERT_EQ(markers.size(), 1u);
    const auto& m = markers[0].marker;
    EXPECT_EQ(m.encryptedBytesCacheURL, fs::relative(copyURL(), container).string());
    EXPECT_TRUE(m.encryptedBytesCacheURL.starts_with("cloud-cache/"));
    EXPECT_EQ(m.openTimeSHA512, result.ifSaved()->newSHA512);
    // With no earlier marker to continue, the revision the copy was loaded at is both the one
    // expected on the server and the base. A cloud marker names its starting version by revision,
    // hence no base digest.
    EXPECT_EQ(m.expectedRev, "rev-7");
    EXPECT_EQ(m.baseRev, "rev-7");
    EXPECT_FALSE(m.baseSHA512);
    EXPECT_EQ(announcements(), 1);
}

TEST_F(AutoFillSaveTest, DatabaseOutsideAutoFillIsQueuedButNotMadeActive) {
    reference.autoFillEnabled = false;
    ASSERT_TRUE(DatabaseListStore::save({reference}));
    const Uuid other = Uuid::random();
    // Another database is active beforehand, so that the check below tells an untouched setting
    // from one that was cleared or overwritten.
    DatabaseListStore::sharedDefaults()->set(DatabaseListStore::activeAutoFillDatabaseIDKey,
                                             SettingsValue(other.string()));

    ASSERT_TRUE(save({"old", "new"}, sha512Of(original)).ifSaved());

    EXPECT_EQ(Queue::markers(reference.id).size(), 1u);
    EXPECT_EQ(announcements(), 1);
    EXPECT_EQ(activeAutoFillID(), other);
    EXPECT_TRUE(refreshed.empty());
}

// A save that does not go through leaves no marker of its own, keeps the earlier marker
// whose change it would have carried, writes nothing and announces nothing.
TEST_F(AutoFillSaveTest, FailedOrConflictingSavesLeaveTheQueueAsItWas) {
    // One way for a save to end badly. arrange runs after a fresh SetUp and changes the fixture
    // through references; check then looks at how the save ended.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Gets one of the two: the pointer is null when the save threw, the exception is null when
        // it returned.
        std::function<void(const Coordinator::SaveResult*, std::exception_ptr)> check;
    };
    // Makes a check from a predicate on the exception. The predicate is held by value, since the
    // check is stored in the table and runs long after this call. What is not a std::exception
    // passes through and fails the test.
    const auto expectThrown = [](auto predicate) {
        return [predicate](const Coordinator::SaveResult*, std::exception_ptr error) {
            ASSERT_TRUE(error);
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                EXPECT_TRUE(predicate(e)) << e.what();
            }
        };
    };
    const Bytes other = databaseWith({"written elsewhere"}, key);
    const std::vector<Case> cases = {
        {"copy changed since it was read", [&] { writeCopy(other); },
         [](const Coordinator::SaveResult* result, std::exception_ptr error) {
             // The digest given to the save is that of original while the copy now holds other
             // bytes. This comes back as a result and not as an exception, because the caller is
             // expected to handle it.
             ASSERT_FALSE(error);
             EXPECT_TRUE(result->isConflict());
         }},
        {"read-only database", [&] { reference.isReadOnly = true; }, expectThrown([](const std::exception& e) {
             auto* s = dynamic_cast<const SaveError*>(&e);
             return s && s->code() == SaveErrorCode::databaseIsReadOnly;
         })},
        {"key derivation above the extension's 512 MiB",
         [&] {
             // 1 shifted left by 30 is 1073741824, as bytes twice the 512 MiB in the case's name.
             // original is replaced along with the copy so that their digests agree; otherwise the
             // save could end as a conflict before the limit matters.
             original = withArgon2Memory(original, 1ULL << 30);
             writeCopy(original);
         },
         expectThrown([](const std::exception& e) {
             auto* p = dynamic_cast<const KDBXParser::ParseError*>(&e);
             return p && p->code() == KDBXParser::ParseErrorCode::kdfResourceLimitExceeded;
         })},
        {"a write fails on the way",
         [&] {
             // Larger than a marker, so that the marker goes through and the database does not.
             original = databaseWith(std::vector<std::string>(400, "padding entry"), key);
             // Written before the size limit exists, which comes into force just before the save.
             // As above, original and the copy have to stay equal.
             writeCopy(original);
         },
         expectThrown([](const std::exception& e) {
             // The error a write reports when it would pass the process's file size limit, so the
             // case cannot pass on some other file error.
             auto* f = dynamic_cast<const storage::FileError*>(&e);
             return f && f->errorNumber() == EFBIG;
         })},
        {"no managed copy", [&] { fs::remove(copyURL()); }, expectThrown([](const std::exception& e) {
             return dynamic_cast<const storage::FileError*>(&e) != nullptr;
         })},
        {"container copy outside the shared container",
         [&] {
             env.relativePathForURL = [this](const fs::path& url) {
                 auto elsewhere = Queue::Environment::live();
                 // The copy stays where it is and the container is said to be elsewhere, so the
                 // path cannot be made relative to it.
                 elsewhere.appGroupContainerURL = [this] { return root / "another-container"; };
                 return Queue::ensureInsideContainer(url, elsewhere);
             };
         },
         expectThrown([](const std::exception& e) {
             auto* f = dynamic_cast<const storage::FileError*>(&e);
             return f && f->code() == storage::FileErrorCode::readInvalidFileName;
         })},
        {"the marker cannot be written",
         [&] {
             // The earlier marker of this database goes with its folder. That is why the queue is
             // listed after arrange: the case compares with what is left then, not with the marker
             // queued before.
             const auto folder = container / "pending-uploads" / reference.id.string();
             fs::remove_all(folder);
             writeFile(folder, "a file where the folder must be");
         },
         expectThrown([](const std::exception& e) { return dynamic_cast<const storage::FileError*>(&e); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once and will call TearDown once at the end, so
        // this pair in front of each case keeps the calls balanced and leaves no trace of the case
        // before, its replaced env functions included.
        TearDown();
        SetUp();
        // Where arrange leaves original alone, this digest is the one the save starts from. A save
        // that went through would supersede this marker, as the chained test shows, so losing it
        // here would lose a change.
        const auto pending = earlierMarker(original, sha512Of(databaseWith({"base"}, key)));
        c.arrange();
        // A missing copy counts as empty bytes, here and after the save, so the case without a
        // copy also notices if the save creates one.
        const Bytes before = fs::exists(copyURL()) ? copyBytes() : Bytes{};
        const auto markerFiles = [&] {
            std::set<fs::path> out;
            for (const auto& m : Queue::markers()) out.insert(m.fileURL);
            return out;
        };
        const auto queuedBefore = markerFiles();

        // Optional since a save that throws yields no result, and null and empty are what the
        // checks tell apart.
        std::optional<Coordinator::SaveResult> result;
        std::exception_ptr error;
        try {
            std::optional<FileSizeLimit> limit;
            // Lives inside the try block and ends with it, whether the save returns or throws, so
            // the checks below run without the limit.
            if (std::string(c.name) == "a write fails on the way") limit.emplace(4096);
            // The digest is taken after arrange, so cases that replaced original pass the digest
            // of their own bytes.
            result = save({"old", "lost?"}, sha512Of(original));
        } catch (...) {
            error = std::current_exception();
        }
        c.check(result ? &*result : nullptr, error);

        EXPECT_EQ(markerFiles(), queuedBefore);
        EXPECT_EQ(fs::exists(copyURL()) ? copyBytes() : Bytes{}, before);
        EXPECT_TRUE(DatabaseListStore::backupFiles(reference).empty());
        EXPECT_EQ(announcements(), 0);
        EXPECT_TRUE(refreshed.empty());
    }
}

// The application (another process) takes the provisional marker while the extension writes.
TEST_F(AutoFillSaveTest, MarkerTakenDuringTheSaveIsQueuedAgainWithTheNewBytes) {
    reference = makeCloudReference("Team.kdbx", "webdav", "acct", "/dav/Team.kdbx");
    reference.source.cloud->remoteRev = "rev-3";
    ASSERT_TRUE(DatabaseListStore::save({reference}));
    writeCopy(original);
    std::optional<Uuid> provisional;
    // Runs between the queueing of the provisional marker and its finishing, the moment at which
    // another process could find it. at(0) throws if the marker were not queued before the write.
    env.saveDraft = [&](const DatabaseDraft& draft, const DatabaseReference& ref, const SymmetricKey& k,
                        const Bytes& openTime) {
        provisional = Queue::markers(ref.id).at(0).id;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child reports through its exit status, since its memory is its own: 0 if it
            // found and dropped exactly one marker. It leaves with _exit, so neither the fixture
            // nor the test framework cleans up a second time.
            int dropped = 0;
            for (const auto& m : Queue::markers(ref.id)) {
                Queue::drop(m);
                ++dropped;
            }
            ::_exit(dropped == 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // EXPECT and not ASSERT, which returns without a value and so does not fit a function that
        // returns a result.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return Coordinator::saveDraftLocally(draft, ref, k, openTime);
    };

    const auto result = save({"old", "raced"}, sha512Of(original));

    ASSERT_TRUE(result.ifSaved());
    const auto markers = Queue::markers(reference.id);
    ASSERT_EQ(markers.size(), 1u);
    // A new id shows that the marker was queued afresh and not merely left alone by the child.
    EXPECT_NE(markers[0].id, *provisional);
    EXPECT_EQ(markers[0].marker.openTimeSHA512, result.ifSaved()->newSHA512);
    EXPECT_EQ(markers[0].marker.openTimeSHA512, sha512Of(copyBytes()));
    EXPECT_EQ(markers[0].marker.expectedRev, "rev-3");
    // The plain cloud save above has "rev-7" in both fields. A marker queued again still says
    // which revision it expects, but names no base.
    EXPECT_FALSE(markers[0].marker.baseRev);
    // One in total: the provisional marker that was taken adds none.
    EXPECT_EQ(announcements(), 1);
}

// The application saves the same database while the AutoFill save has written the managed
// copy but not yet finished its marker: the AutoFill bytes must stay where the merge looks.
TEST_F(AutoFillSaveTest, ApplicationSaveBeforeTheMarkerIsFinishedKeepsTheAutoFillBytes) {
    // A copy of the function from before it is replaced; calling env.finalizePendingUpload inside
    // the lambda would call the lambda itself.
    const auto finish = env.finalizePendingUpload;
    Bytes autoFillBytes;
    env.finalizePendingUpload = [&](const Queue::StoredMarker& stored) {
        // At this point the copy holds the AutoFill version, and the save below is about to
        // replace it.
        autoFillBytes = copyBytes();
        const auto draft = draftWith({"old", "from the application"});
        // The application started from original, and the user's file still holds that, so the save
        // is expected to go through although the container copy has moved on.
        const auto saved = LocalDatabaseSaver::save(
            {draft, reference, key, sha512Of(original), std::nullopt, nullptr, KDFExecutionPolicy::application()});
        EXPECT_TRUE(saved.ifSaved());
        finish(stored);
    };

    const auto result = save({"old", "from autofill"}, sha512Of(original));

    ASSERT_TRUE(result.ifSaved());
    EXPECT_EQ(sha512Of(autoFillBytes), result.ifSaved()->newSHA512);
    EXPECT_NE(copyBytes(), autoFillBytes);  // the application's save replaced the copy
    bool kept = false;
    // Searched by content, since the marker's digest identifies the bytes whatever the backup is
    // called.
    for (const auto& backup : DatabaseListStore::backupFiles(reference)) kept |= readWholeFile(backup) == autoFillBytes;
    EXPECT_TRUE(kept) << "the AutoFill bytes are in no backup";
}

TEST_F(AutoFillSaveTest, MarkerTakenAndNotQueuedAgainStillCountsAsSaved) {
    // Wraps a save step so that the markers of the database are gone before it writes, as if the
    // application had taken them. A wrapper made by a function because env is set anew halfway
    // through the test.
    const auto takeMarker = [&](auto next) {
        return [next](const DatabaseDraft& draft, const DatabaseReference& ref, const SymmetricKey& k,
                      const Bytes& openTime) {
            for (const auto& m : Queue::markers(ref.id)) Queue::drop(m);
            return next(draft, ref, k, openTime);
        };
    };
    env.saveDraft = takeMarker(Coordinator::saveDraftLocally);

    // The database left the list meanwhile: nothing is queued for it.
    env.resolveReference = [](const Uuid&) { return std::optional<DatabaseReference>(); };
    auto result = save({"old", "gone"}, sha512Of(original));
    ASSERT_TRUE(result.ifSaved());
    EXPECT_TRUE(Queue::markers(reference.id).empty());
    EXPECT_EQ(announcements(), 0);

    // Still listed, but the copy cannot be queued: saved all the same, and nothing announced.
    env = Coordinator::Environment::live();
    // Going back to the live environment also drops the fixture's clock and its record of
    // refreshes, so nothing below looks at times or at refreshed.
    env.saveDraft = takeMarker(Coordinator::saveDraftLocally);
    int enqueues = 0;
    env.enqueuePendingUpload = [&](const Queue::Marker& m) {
        // The first call queues the provisional marker and has to succeed, or the save would end
        // before it wrote. The second queues the taken marker again, after the bytes are in place,
        // and that one fails.
        if (++enqueues == 2) throw storage::FileError(storage::FileErrorCode::system, "disk full", 28);
        return Queue::enqueue(m, false);
    };
    // Starts from the digest the first save returned, since the container copy holds that version
    // now; the digest of original would be a conflict.
    result = save({"old", "gone", "again"}, result.ifSaved()->newSHA512);
    ASSERT_TRUE(result.ifSaved());
    // The caller goes on from this digest, so it has to match the copy even when no marker could
    // be queued.
    EXPECT_EQ(result.ifSaved()->newSHA512, sha512Of(copyBytes()));
    EXPECT_TRUE(Queue::markers(reference.id).empty());
    EXPECT_EQ(announcements(), 0);
}

// Once the bytes are written and queued, the save is saved: a failing identity refresh, or a
// list that cannot be read while the marker is queued again, does not turn it into an error
// (the caller would keep the old digest and save the change twice).
TEST_F(AutoFillSaveTest, NothingAfterTheWriteTurnsTheSaveIntoAFailure) {
    env.populateCredentialStore = [](const Uuid&, const std::vector<KPEntryConstPtr>&) {
        throw std::runtime_error("identity store unavailable");
    };
    // Differs from the test above, where the lookup succeeds and finds no database, and nothing is
    // queued. A lookup that throws says nothing about the database, so the change is queued rather
    // than lost.
    env.resolveReference = [](const Uuid&) -> std::optional<DatabaseReference> {
        throw storage::FileError(storage::FileErrorCode::lockUnavailable, "list locked", EAGAIN);
    };
    const auto saveDraft = env.saveDraft;
    env.saveDraft = [&](const DatabaseDraft& draft, const DatabaseReference& ref, const SymmetricKey& k,
                        const Bytes& openTime) {
        // With the marker gone the save has to queue it again, and on that path the list is asked
        // and throws.
        for (const auto& m : Queue::markers(ref.id)) Queue::drop(m);
        return saveDraft(draft, ref, k, openTime);
    };

    const auto result = save({"old", "kept"}, sha512Of(original));

    ASSERT_TRUE(result.ifSaved());
    const auto markers = Queue::markers(reference.id);
    ASSERT_EQ(markers.size(), 1u) << "the change is queued again when the list cannot tell";
    EXPECT_EQ(markers[0].marker.openTimeSHA512, sha512Of(copyBytes()));
    EXPECT_EQ(announcements(), 1);
    // The refresh that threw does not keep the database from becoming the active one.
    EXPECT_EQ(activeAutoFillID(), reference.id);
}

// The extension adds a login with a generated password to a database the peer program
// made; the peer program reads it back from the container copy.
TEST_F(AutoFillSaveTest, KeepassxcReadsTheLoginSavedIntoItsDatabase) {
    if (!haveKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli not installed";
    original = readWholeFile(fs::path(CALVENTO_FIXTURES_DIR) / "keepassxc-made" / "KeepassxcImported.kdbx");
    writeCopy(original);
    key = keyOf("fixture");
    const auto sessionKey = SymmetricKey::random();
    // Opened with the policy of the extension, so the fixture's key derivation has to stay within
    // the extension's limits, as it would in use.
    const auto opened =
        KDBXParser::parseKDBX4(original, key.bytes(), sessionKey, KDFExecutionPolicy::autoFillExtension());
    EntryDraftPayload login;
    login.title = "Saved login";
    login.username = "carol";
    login.password = env.generatePassword();
    login.url = "https://shop.example.com";
    const auto topGroup = DatabaseDraft::topLevelGroupID(*opened.root);
    const auto draft =
        DatabaseDraft(*opened.root, opened.meta, sessionKey).applying(EntryEdit::createEntry(topGroup, login));

    const auto result = Coordinator::save(draft, reference, key, sha512Of(original), env);

    ASSERT_TRUE(result.ifSaved());
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_NE(std::find(refreshed[0].second.begin(), refreshed[0].second.end(), "Saved login"),
              refreshed[0].second.end());
    // The first command feeds the database password to the tool's standard input. Path and title
    // stand in single quotes for the shell, so neither may contain one. The tool is asked for the
    // password attribute alone, in plain text.
    const std::string command = "printf '%s\\n' fixture | keepassxc-cli show -q -s -a Password '" + copyURL().string() +
                                "' 'Saved login'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) shown += buffer;
    // The status of a pipeline is that of its last command, here keepassxc-cli, so a database it
    // cannot open fails at this line.
    EXPECT_EQ(::pclose(pipe), 0);
    // The tool ends the value with a line break. Comparing the whole output also catches a
    // password that was cut or padded on its way through the file.
    EXPECT_EQ(shown, std::string(login.password.view()) + "\n");
}

// The filter works on the tree alone, with the time passed in, so the edges of expiry can be
// tested to the second.
TEST(AutoFillCredentialEntries, SkipsTheRecycleBinUnsearchableGroupsAndExpiredEntries) {
    const Date now{700000000};
    auto root = KPGroup::make(Uuid::random(), "Root");
    const auto entry = [](std::string title, bool expires, std::optional<Date> at) {
        KPEntry e;
        e.id = Uuid::random();
        e.title = std::move(title);
        e.expires = expires;
        e.expiryTime = at;
        return e;
    };
    // With now at 700000000, expiry at 700000000 or 699999999 leaves an entry out and 700000001
    // keeps it: the moment of expiry itself counts as expired. Flag and date are both needed, so a
    // flag without a date, or a past date without the flag, keeps the entry.
    root->entries = {entry("kept", false, std::nullopt), entry("expired now", true, now),
                     entry("expired before", true, now.advanced(-1)), entry("expires later", true, now.advanced(1)),
                     entry("expires without date", true, std::nullopt),
                     entry("date but no expiry", false, now.advanced(-1))};
    auto bin = KPGroup::make(Uuid::random(), "Recycle Bin");
    bin->entries = {entry("deleted", false, std::nullopt)};
    auto hidden = KPGroup::make(Uuid::random(), "Hidden");
    hidden->searchingEnabled = KPInheritableBool::disabled;
    hidden->entries = {entry("unsearchable", false, std::nullopt)};
    root->groups = {bin, hidden};
    // The bin is recognised by this id on the root and not by its title. Its entry is neither
    // expired nor in an unsearchable group, so nothing else would keep it out.
    root->recycleBinUUID = bin->id;

    std::vector<std::string> titles;
    for (const auto& e : Coordinator::credentialEntries(*root, now)) titles.push_back(e->title);
    // Compared as a sequence: the entries that remain keep the order they have in the group.
    EXPECT_EQ(titles,
              (std::vector<std::string>{"kept", "expires later", "expires without date", "date but no expiry"}));
}

}  // namespace
}  // namespace tessaly
