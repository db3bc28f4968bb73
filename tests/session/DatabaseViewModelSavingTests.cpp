// The save road over real files: keepassxc-cli plays the other program that changes the file
// underneath, and reads back what the session wrote.

#include <gtest/gtest.h>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "support/KeepassxcCli.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;
using Request = DatabaseViewModel::PendingLockRequest;

// keepassxc-cli with the fixture password on standard input; none when it failed.
std::optional<std::string> keepassxc(const std::string& arguments) { return keepassxcCli("fixture\n", arguments); }

// An absent text counts as not containing the part, so a keepassxc-cli run that failed makes a
// positive check fail. A negative check would pass on it, so test for a value first there.
bool contains(const std::optional<std::string>& text, const std::string& part) {
    return text && text->find(part) != std::string::npos;
}

// Saves here run in two steps: save() checks its preconditions and marks the session as saving,
// and the write waits in the harness queues until runAll(). What a test does between the two
// happens while the save is in flight. Sessions come from openedFixture() when real bytes matter,
// or from unlockedByHand() when the test supplies the save operation itself.
class DatabaseViewModelSavingTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Empty until openedFixture() sets it; diskDigest() needs it set.
    std::filesystem::path file;

    std::shared_ptr<DatabaseViewModel> openedFixture() {
        auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
        file = harness.root / "user" / "KeepassxcImported.kdbx";
        auto session = harness.unlocked(reference, "fixture");
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(session->state().kind, Kind::unlocked);
        return session;
    }

    // The group the workspace shows as the top level: keepassxc-cli reads one root group only.
    static Uuid topID(DatabaseViewModel& session) { return *session.topLevelGroupID(); }

    // Reads the file anew on each call, so a digest taken before a save can be compared with one
    // taken after it.
    Bytes diskDigest() const { return crypto::sha512<Bytes>(storage::readWholeFile(file)); }

    // An unlocked session over a tree without a file; saves go to the given operations.
    std::shared_ptr<DatabaseViewModel> unlockedByHand(DatabaseViewModel::Operations operations,
                                                      DatabaseReference reference = localReference()) {
        auto session = DatabaseViewModel::make(std::move(reference), harness.runtime(), std::move(operations));
        SessionHarness::installByHand(*session);
        // Without an open-time digest a save is refused with saveContextUnavailable. The value is
        // a filler of SHA-512 length; no file stands behind it.
        session->setOpenTimeSHA512(Bytes(64, 1));
        return session;
    }

    // Saves and runs the queues dry, then hands back what the callback received. A refusal may
    // call back inside save() and a write during runAll(); both are caught, as the locals live
    // until the return. A null result means no error was reported, which includes a conflict and a
    // save with nothing to do.
    static std::exception_ptr saveNow(DatabaseViewModel& session, SessionHarness& harness) {
        std::exception_ptr result;
        // Tells a callback that reported no error from one that did not run, since both leave the
        // result null.
        bool finished = false;
        session.save([&](std::exception_ptr error) {
            result = error;
            finished = true;
        });
        harness.runAll();
        EXPECT_TRUE(finished);
        return result;
    }
};

TEST_F(DatabaseViewModelSavingTest, SaveWritesTheDraftAndEditsMadeMeanwhileInAFollowUpPass) {
    if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    auto session = openedFixture();
    session->createGroup("Before", topID(*session));
    session->save();
    EXPECT_TRUE(session->isSaving());
    // Typed while the file is written: not in the copy being written, saved by the same call.
    session->createGroup("During", topID(*session));
    session->save();  // a second save returns at once
    // Runs the first write and the follow-up pass that picks up "During".
    harness.runAll();

    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->saveError(), std::nullopt);
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    // The digest has to be that of the second write. The first pass's digest would no longer match
    // the disk, and the next save compares against it to detect a foreign change.
    EXPECT_EQ(session->openTimeSHA512(), diskDigest());
    // The ls command of keepassxc-cli ends group names with a slash, so "Before/" matches a group
    // and not an entry of that name.
    auto listing = keepassxc("ls -q " + shellQuoted(file.string()));
    EXPECT_TRUE(contains(listing, "Before/")) << listing.value_or("");
    EXPECT_TRUE(contains(listing, "During/")) << listing.value_or("");
    // is_empty throws when the folder does not exist, so a missing backups folder fails the test
    // just as an empty one does.
    EXPECT_FALSE(std::filesystem::is_empty(DatabaseListStore::backupsFolder(session->databaseReference().id)));
}

TEST_F(DatabaseViewModelSavingTest, AConcurrentChangeIsAConflictThatKeepsTheDraft) {
    if (!hasKeepassxcCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
    auto session = openedFixture();
    session->createGroup("Mine", topID(*session));
    // Runs after the session was opened, so the file no longer matches the open-time digest. The
    // check is on the optional, not its text: a quiet add may succeed and print nothing.
    ASSERT_TRUE(keepassxc("add -q " + shellQuoted(file.string()) + " Theirs"));
    auto theirs = storage::readWholeFile(file);

    // The conflict is reported through saveConflict() and not through the callback, so a caller
    // that looks at the error alone would take this save for a written one.
    EXPECT_EQ(saveNow(*session, harness), nullptr) << "a conflict is no error";
    ASSERT_TRUE(session->saveConflict().has_value());
    EXPECT_EQ(session->saveConflict()->remoteSHA512, crypto::sha512<Bytes>(theirs));
    EXPECT_EQ(session->saveConflict()->remoteData, theirs);
    ASSERT_NE(session->draft(), nullptr);
    EXPECT_EQ(session->draft()->pendingEdits().size(), 1u);
    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(storage::readWholeFile(file), theirs) << "nothing written over their change";

    // The next save clears the conflict before it writes again.
    session->save();
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    // Their change is still on disk and nothing has resolved it, so the second attempt ends in a
    // conflict again.
    harness.runAll();
    EXPECT_TRUE(session->saveConflict().has_value());
}

TEST_F(DatabaseViewModelSavingTest, ALockDuringTheWriteDropsTheResult) {
    auto session = openedFixture();
    session->createGroup("Mine", topID(*session));
    session->save();
    // Locks after the save has started and before its write has run. The result that arrives later
    // must not put the digest, tree or keys back into the locked session.
    session->lock(true);
    harness.runAll();
    EXPECT_FALSE(session->isSaving());
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->openTimeSHA512(), std::nullopt);
    EXPECT_EQ(session->rootGroup(), nullptr);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->compositeKey(), nullptr);
}

// The auto-lock that fell due while the file was written became a pending request that nothing
// answered once the save had left nothing unsaved: the session stayed open for good.
TEST_F(DatabaseViewModelSavingTest, AnAutoLockDueDuringASaveLocksWhenTheSaveEnds) {
    auto session = openedFixture();
    const auto before = diskDigest();
    session->createGroup("Mine", topID(*session));
    session->save();
    // Makes the inactivity timer fall due. Draining just the main queue afterwards delivers it
    // while the write still waits with the workers, which the isSaving() check confirms.
    harness.scheduler.advance(30);
    harness.mainQueue.runUntilIdle();
    ASSERT_TRUE(session->isSaving());
    EXPECT_EQ(session->pendingLockRequest(),
              (DatabaseViewModel::PendingLockRequest{false, DatabaseViewModel::PendingLockRequest::Reason::draft}));
    // The save ends with nothing unsaved, which answers the pending draft request, so the session
    // locks without anyone being asked.
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->compositeKey(), nullptr);
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
    EXPECT_NE(diskDigest(), before) << "the edits were written first";

    // A save that fails leaves the edits unsaved: the request stays for the user to answer.
    auto operations = harness.operations();
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void and not fit the operation.
    operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                              const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
        throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    };
    session = unlockedByHand(operations);
    // The tree was installed by hand rather than by an unlock, so the test sets the timer going
    // itself before it advances the clock.
    session->resetInactivityTimer();
    session->createGroup("Mine", sessionUuid(2));
    session->save();
    // Comes before runAll() so that the lock falls due while the save is in flight, as in the
    // first half.
    harness.scheduler.advance(30);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_TRUE(session->pendingLockRequest().has_value());
    EXPECT_TRUE(session->draft()->hasUnsavedChanges());
}

TEST_F(DatabaseViewModelSavingTest, GuardsRefuseOrDoNothingInOrder) {
    // Counts calls that get as far as the write. It must still be zero after all cases, which
    // shows that each guard stops the save earlier.
    int writes = 0;
    auto operations = harness.operations();
    operations.localSave = [&](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                               const std::optional<Bytes>&, const SymmetricKey*) {
        ++writes;
        return SaveResult::saved(Bytes(64, 2));
    };
    auto edited = [&](DatabaseViewModel& session) { session.createGroup("New", sessionUuid(2)); };
    // Each case starts from a session that could be saved and spoils it in prepare. A case without
    // an error expects save() to call back with none and change nothing.
    struct Case {
        const char* name;
        std::function<void(DatabaseViewModel&)> prepare;
        std::optional<SaveErrorCode> error;
    };
    std::vector<Case> cases{
        {"read-only reference",
         [&](DatabaseViewModel& s) {
             edited(s);
             auto reference = s.databaseReference();
             reference.isReadOnly = true;
             s.setDatabaseReference(reference);
         },
         SaveErrorCode::databaseIsReadOnly},
        {"KDBX 3.1",
         [&](DatabaseViewModel& s) {
             edited(s);
             s.setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
         },
         SaveErrorCode::databaseIsReadOnly},
        // Edits that cannot be written now are not reported as saved.
        {"not unlocked, edits waiting",
         [&](DatabaseViewModel& s) {
             // The edit has to come before the state change: a session that is unlocking refuses
             // edits by throwing SaveError.
             edited(s);
             s.setState(DatabaseViewModel::State::unlocking());
         },
         SaveErrorCode::saveContextUnavailable},
        {"not unlocked, nothing edited",
         [](DatabaseViewModel& s) { s.setState(DatabaseViewModel::State::unlocking()); }, std::nullopt},
        {"no draft", [](DatabaseViewModel&) {}, std::nullopt},
        {"draft without edits",
         [](DatabaseViewModel& s) { s.setDraft(std::make_shared<const DatabaseDraft>(s.makeDraft())); },
         std::nullopt},
        {"no composite key",
         [&](DatabaseViewModel& s) {
             edited(s);
             s.setCompositeKey(nullptr);
         },
         SaveErrorCode::saveContextUnavailable},
        {"no open-time digest",
         [&](DatabaseViewModel& s) {
             edited(s);
             s.setOpenTimeSHA512(std::nullopt);
         },
         SaveErrorCode::saveContextUnavailable},
    };
    for (const auto& c : cases) {
        // A fresh session for each case, so that what one case spoils cannot decide the outcome of
        // the next.
        auto session = unlockedByHand(operations);
        c.prepare(*session);
        // Created after prepare, so the notifications caused by the preparation are not counted.
        NotificationLog log(session->registrar());
        auto error = saveNow(*session, harness);
        EXPECT_FALSE(session->isSaving()) << c.name;
        if (c.error) {
            ASSERT_NE(error, nullptr) << c.name;
            try {
                // An exception_ptr can be inspected only by rethrowing it. An error of another
                // type is not caught here and fails the test.
                std::rethrow_exception(error);
            } catch (const SaveError& e) {
                EXPECT_EQ(e.code(), *c.error) << c.name;
            }
        } else {
            EXPECT_EQ(error, nullptr) << c.name;
            // A save with nothing to do must be invisible to observers too: no brief flicker of
            // isSaving, and no clearing of errors that were not set.
            EXPECT_EQ(log.count("isSaving"), 0) << c.name;
            EXPECT_EQ(log.count("saveConflict") + log.count("saveError"), 0) << c.name;
        }
    }
    EXPECT_EQ(writes, 0);
}

TEST_F(DatabaseViewModelSavingTest, AFailedWriteKeepsEverythingAndRequestSaveShowsIt) {
    auto session = openedFixture();
    session->createGroup("Mine", topID(*session));
    auto draft = session->draft();
    auto digest = session->openTimeSHA512();
    // A folder where the file must be: the write fails.
    std::filesystem::remove(file);
    // The old file has to be removed first, as a directory cannot be created under a name a file
    // holds.
    std::filesystem::create_directory(file);

    // No callback is passed here, so the failure has to show up in saveError().
    session->requestSave();
    harness.runAll();
    EXPECT_FALSE(session->isSaving());
    ASSERT_TRUE(session->saveError().has_value());
    // Compares pointers: the session must keep the very same draft object, not an equal one built
    // again.
    EXPECT_EQ(session->draft(), draft);
    EXPECT_EQ(session->openTimeSHA512(), digest);
    EXPECT_EQ(session->state().kind, Kind::unlocked);
}

TEST_F(DatabaseViewModelSavingTest, ACloudFollowUpPassSendsTheRevisionTheListHoldsAfterTheFirst) {
    CloudFile remote;
    remote.id = "/vault.kdbx";
    remote.name = "vault.kdbx";
    remote.path = "/vault.kdbx";
    auto reference = DatabaseListStore::addCloud("webdav", "account", remote);
    // The list and the session both start from "rev-1", so a later "rev-2" can come only from what
    // the save operation records.
    auto withRevision = reference;
    withRevision.source.cloud->remoteRev = "rev-1";
    DatabaseListStore::update(withRevision);

    std::vector<std::optional<std::string>> sent;
    // The operation is built before the session exists, so it reaches the session through this
    // pointer, which must be set before the first save.
    DatabaseViewModel* target = nullptr;
    auto operations = harness.operations();
    operations.cloudSave = [&](const DatabaseDraft&, const DatabaseReference& ref, const SymmetricKey&, const Bytes&,
                               const std::optional<Bytes>&, const std::optional<std::string>& revision,
                               const SymmetricKey*) {
        sent.push_back(revision);
        // Only the first pass adds an edit. Doing so on each pass would leave something unsaved
        // every time and call for yet another pass.
        if (sent.size() == 1) {
            // What the saver records after an upload; the user types on meanwhile.
            auto uploaded = ref;
            uploaded.source.cloud->remoteRev = "rev-2";
            DatabaseListStore::update(uploaded);
            harness.mainQueue.post([&] { target->createGroup("Later", sessionUuid(2)); });
            // Runs the posted edit at once, inside the running save, so the draft has moved on by
            // the time this pass reports success.
            harness.mainQueue.runUntilIdle();
        }
        // Fills the digest with the number of the pass, so the 64 bytes of value 2 expected below
        // prove that the second pass's result was kept.
        return SaveResult::saved(Bytes(64, static_cast<std::uint8_t>(sent.size())));
    };
    auto session = unlockedByHand(operations, withRevision);
    target = session.get();
    session->createGroup("First", sessionUuid(2));
    EXPECT_EQ(saveNow(*session, harness), nullptr);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "rev-1");
    // The first upload replaced "rev-1" in the list. Sending the revision the session began with
    // would name a state of the remote file that is already gone.
    EXPECT_EQ(sent[1], "rev-2");
    EXPECT_EQ(session->openTimeSHA512(), Bytes(64, 2));
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_EQ(session->databaseReference().source.cloud->remoteRev, "rev-2");
}

TEST_F(DatabaseViewModelSavingTest, ErrorsMapToWhatTheUserIsShown) {
    struct Case {
        std::exception_ptr error;
        std::string id;
        std::string text;
    };
    // Errors without an id of their own become "unknown:" followed by their text, so a
    // runtime_error with "disk full" gets the id "unknown:disk full" and two different unknown
    // errors keep different ids.
    std::vector<Case> cases{
        {std::make_exception_ptr(SaveError(SaveErrorCode::databaseIsReadOnly)), "databaseIsReadOnly",
         "This database is read-only."},
        {std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)), "saveContextUnavailable",
         "The database is not ready to save."},
        {std::make_exception_ptr(SaveError(SaveErrorCode::rekeyVerificationFailed)),
         "unknown:" + SaveError::text(SaveErrorCode::rekeyVerificationFailed),
         SaveError::text(SaveErrorCode::rekeyVerificationFailed)},
        {std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::fileNotFound)), "fileNotFound",
         "The remote database could not be found."},
        {std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::writeScopeRequired)),
         "writeScopeRequired", "Reconnect this cloud account to save changes."},
        {std::make_exception_ptr(CloudProviderError(CloudProviderErrorCode::rateLimited)),
         "unknown:" + CloudProviderError::text(CloudProviderErrorCode::rateLimited),
         CloudProviderError::text(CloudProviderErrorCode::rateLimited)},
        {std::make_exception_ptr(std::runtime_error("disk full")), "unknown:disk full", "disk full"},
    };
    for (const auto& c : cases) {
        auto mapped = DatabaseSaveError::from(c.error);
        EXPECT_EQ(mapped.id(), c.id);
        EXPECT_EQ(std::string(mapped.what()), c.text) << c.id;
    }
}

TEST_F(DatabaseViewModelSavingTest, RetrySaveAndLockAndSaveAndCloseWindow) {
    // Captured by reference, so flipping it changes the outcome for sessions that already exist.
    bool fail = true;
    auto operations = harness.operations();
    operations.localSave = [&](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                               const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
        if (fail) throw CloudProviderError(CloudProviderErrorCode::networkUnavailable);
        return SaveResult::saved(Bytes(64, 3));
    };

    // An editor's request is not this action's to resolve.
    auto session = unlockedByHand(operations);
    session->createGroup("New", sessionUuid(2));
    session->setEditorUnsaved(true, sessionUuid(50));
    // Both an open editor and a draft are unsaved here, and the request names the editor: it takes
    // precedence over the draft.
    session->requestLock(false);
    session->retrySaveAndLock();
    EXPECT_EQ(session->pendingLockRequest(), (Request{false, Request::Reason::openEditor}));
    EXPECT_FALSE(session->isSaving());
    // The editor has to be cleared, or the next lock request would again name it and
    // retrySaveAndLock() would again do nothing.
    session->setEditorUnsaved(false, sessionUuid(50));

    // A failed save shows its error and the draft request returns.
    session->requestLock(false);
    session->retrySaveAndLock();
    // The request is withdrawn as soon as the save starts; the failure during runAll() is what
    // brings it back.
    EXPECT_EQ(session->pendingLockRequest(), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->saveError(), DatabaseSaveError(DatabaseSaveErrorCode::networkUnavailable));
    EXPECT_EQ(session->pendingLockRequest(), (Request{false, Request::Reason::draft}));
    EXPECT_EQ(session->state().kind, Kind::unlocked);

    fail = false;
    // No new requestLock() is needed, because the failed attempt restored the draft request that
    // this call acts on.
    session->retrySaveAndLock();
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);

    // Closing the window: a failed save keeps the close pending behind a draft request.
    fail = true;
    session = unlockedByHand(operations);
    int granted = 0;
    session->onWindowCloseGranted = [&] { ++granted; };
    session->saveAndCloseWindow();
    EXPECT_FALSE(session->isSaving()) << "nothing pending, nothing saved";
    session->createGroup("New", sessionUuid(2));
    // Marks the close as pending. Without it saveAndCloseWindow() does nothing, as the call before
    // it showed.
    ASSERT_EQ(session->requestWindowClose(), DatabaseViewModel::WindowCloseDecision::confirmUnsavedChanges);
    session->saveAndCloseWindow();
    harness.runAll();
    EXPECT_TRUE(session->isWindowClosePending());
    EXPECT_EQ(session->pendingLockRequest(), (Request{true, Request::Reason::draft}));
    ASSERT_NE(session->draft(), nullptr);
    fail = false;
    // The failed attempt left the close pending, so repeating the call is enough to save, lock and
    // grant it.
    session->saveAndCloseWindow();
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);
    // Granted once over both attempts: the failed save must not let the window close.
    EXPECT_EQ(granted, 1);
}

}  // namespace
}  // namespace tessaly::testing
