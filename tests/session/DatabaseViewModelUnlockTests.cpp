/*
 * Takes sessions through unlocking with copies of fixture files, from the first read to the
 * installed tree. A worker reads the file, the main queue hands the bytes on, a second worker task
 * derives the key and parses, and the main queue installs the result; the database list is updated
 * by a worker after that. Tests usually drain these steps with runAll, or run the queues one by
 * one to put a lock or a change between two of them. Wrong passwords, lockout, overlapping
 * attempts, timeouts, moved files and an unwritable or locked list are covered as well. Tests
 * compare the error code of the failure held in the session's state.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Kind = DatabaseViewModel::State::Kind;

// Also the base of DatabaseViewModelFileLocationTest, so a change to these helpers reaches both
// suites.
class DatabaseViewModelUnlockTest : public ::testing::Test {
protected:
    SessionHarness harness;

    // Even an empty text gives a password that is present but empty, which is not the same as
    // passing std::nullopt.
    static std::optional<SecureString> password(const char* text) { return SecureString(text); }

    // Gives an empty string when the session is not in the error state or its error holds no
    // failure, so comparing with an expected code fails cleanly instead of dereferencing null.
    std::string failureCode(const DatabaseViewModel& session) {
        if (session.state().kind != Kind::error || !session.state().failure) return "";
        return session.state().failure->errorCode;
    }

    std::shared_ptr<DatabaseViewModel> openSession(const std::string& fixture) {
        return harness.make(harness.addFixture(fixture));
    }
};

TEST_F(DatabaseViewModelUnlockTest, PeerMadeFilesUnlockAndInstall) {
    struct Case {
        const char* fixture;
        const char* password;
        const char* keyFile;
        KDBXParser::FileVersion version;
        const char* someTitle;
    };
    // Between them the files cover KDBX 4 and KDBX 3.1 with a password, and KDBX 3.1 with a
    // password and a key file. A null title skips the title check.
    for (const auto& c : {Case{"keepassxc-made/KeepassxcImported.kdbx", "fixture", nullptr, KDBXParser::FileVersion::kdbx4(1), nullptr},
                          Case{"kdbx/CliPassword.kdbx", "correct horse", nullptr, KDBXParser::FileVersion::kdbx3_1(), "Mail"},
                          Case{"kdbx/CliKeyFile.kdbx", "pw", "kdbx/CliKeyFile.key", KDBXParser::FileVersion::kdbx3_1(), "Bank"}}) {
        auto session = openSession(c.fixture);
        std::optional<SecureBytes> keyFile;
        if (c.keyFile) keyFile = SessionHarness::fixtureBytes(c.keyFile);
        session->unlock(password(c.password), keyFile);
        // unlock has only queued the read so far; without a drained queue the state cannot move
        // on.
        EXPECT_EQ(session->state().kind, Kind::unlocking) << c.fixture;
        harness.runAll();
        ASSERT_EQ(session->state().kind, Kind::unlocked) << c.fixture << " " << failureCode(*session);
        EXPECT_EQ(session->openedFormatVersion()->kind(), c.version.kind()) << c.fixture;
        // A SHA-512 digest is 64 bytes long.
        EXPECT_EQ(session->openTimeSHA512()->size(), 64u);
        EXPECT_NE(session->rootGroup(), nullptr);
        EXPECT_NE(session->binaryPool(), nullptr);
        // The tables built beside the parse are those of the installed tree, whole.
        EXPECT_EQ(session->indexes().root(), session->rootGroup()) << c.fixture;
        // Builds the tables a second time from the installed tree and compares: 0 means that no
        // table differs.
        EXPECT_EQ(session->indexes().changedTables(SessionIndexes(session->rootGroup())), 0u) << c.fixture;
        EXPECT_FALSE(session->entryIndex().empty()) << c.fixture;
        EXPECT_EQ(session->sessionKeyFileData().has_value(), c.keyFile != nullptr);
        EXPECT_TRUE(session->hasInactivityTimer());
        EXPECT_TRUE(session->databaseReference().lastOpenedAt.has_value()) << "recorded in the list";
        if (c.someTitle) {
            bool found = false;
            for (const auto& entry : session->rootGroup()->allEntries()) found |= entry.title == c.someTitle;
            EXPECT_TRUE(found) << c.fixture;
        }
        // Of these files the KDBX 4 one is writable; those in KDBX 3.1 open but cannot be edited.
        EXPECT_EQ(session->isWritable(), c.version.kind() != KDBXParser::FileVersion::kdbx3_1().kind());
    }
}

// Other programs keep an empty password as a key component (keepassxc-cli made these).
TEST_F(DatabaseViewModelUnlockTest, EmptyPasswordFilesOfOtherProgramsUnlock) {
    struct Case {
        const char* fixture;
        const char* keyFile;
    };
    for (const auto& c : {Case{"kdbx/CliEmptyPassword31.kdbx", nullptr}, Case{"kdbx/CliEmptyPassword4.kdbx", nullptr},
                          Case{"kdbx/CliEmptyPasswordKeyFile4.kdbx", "kdbx/CliEmptyPasswordKeyFile4.key"}}) {
        auto session = openSession(c.fixture);
        std::optional<SecureBytes> keyFile;
        if (c.keyFile) keyFile = SessionHarness::fixtureBytes(c.keyFile);
        // A wrong attempt goes first. It must fail although the file's password is empty, and it
        // raises the failure count, so the 0 checked further down shows that success resets it.
        session->unlock(password("typo"), keyFile);
        harness.runAll();
        EXPECT_EQ(failureCode(*session), "auth.invalid_credentials") << c.fixture;

        session->unlock(password(""), keyFile);
        harness.runAll();
        ASSERT_EQ(session->state().kind, Kind::unlocked) << c.fixture << " " << failureCode(*session);
        EXPECT_EQ(session->failedAttempts(), 0);
        // The key kept for saving is the one that opened the file.
        std::optional<ByteView> keyBytes;
        if (keyFile) keyBytes = ByteView(*keyFile);
        // With an empty password as a component the composite key differs from one that leaves the
        // password out. The session has to keep the variant that opened the file, or a later save
        // would use a different key.
        const auto expected = KDBXCrypto::compositeKeyWithEmptyPassword(keyBytes);
        const auto kept = session->compositeKey()->bytes();
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), expected.bytes().begin(), expected.bytes().end()));
        EXPECT_EQ(session->rootGroup()->allEntries().at(0).title, "Mail");
    }
}

TEST_F(DatabaseViewModelUnlockTest, WrongPasswordsBackOffOnTheMonotonicClock) {
    auto session = openSession("kdbx/CliPassword.kdbx");
    // Runs one attempt to its end and gives its error code, or an empty string when the database
    // opened.
    auto attempt = [&](const char* text) {
        session->unlock(password(text), std::nullopt);
        harness.runAll();
        return failureCode(*session);
    };
    EXPECT_EQ(attempt("wrong"), "auth.invalid_credentials");
    // The diagnostics tell of the typed password even though it is wiped once the key is derived.
    EXPECT_EQ(session->state().failure->diagnostics->lines.at(1), "Password Supplied: yes");
    EXPECT_EQ(attempt("wrong"), "auth.invalid_credentials");
    // The first two failures are reported as wrong credentials; the third starts the lockout, with
    // a wait of 2 seconds.
    EXPECT_EQ(attempt("wrong"), "auth.locked_out");
    EXPECT_EQ(session->failedAttempts(), 3);
    EXPECT_NE(session->state().failure->summary.find("Try again in 2 seconds."), std::string::npos);

    // Inside the lockout nothing is read or counted, even with the right password.
    harness.clock.advance(1.5);
    EXPECT_EQ(attempt("correct horse"), "auth.locked_out");
    EXPECT_NE(session->state().failure->summary.find("Try again in 1 seconds."), std::string::npos);
    EXPECT_EQ(session->failedAttempts(), 3);

    // A wall clock set back a year does not lengthen the wait.
    harness.clock.setNow(Date{harness.clock.now().secondsSinceReferenceDate - 365 * 86400.0});
    // 1.5 and 0.5 seconds make the full 2, so this attempt is read and counted again. It is the
    // fourth failure, and the wait doubles from 2 to 4 seconds.
    harness.clock.advance(0.5);
    EXPECT_EQ(attempt("wrong"), "auth.locked_out");
    EXPECT_NE(session->state().failure->summary.find("Try again in 4 seconds."), std::string::npos);

    // Exactly 4 seconds are enough: the end of the wait already belongs to the time when attempts
    // are allowed.
    harness.clock.advance(4);
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->failedAttempts(), 0);
    EXPECT_EQ(session->lockoutUntil(), std::nullopt);
}

// Two attempts in flight once ended in the error state with the first one's keys and tree
// installed, out of reach of every lock. The newer attempt now decides alone.
TEST_F(DatabaseViewModelUnlockTest, OnlyTheNewestAttemptCountsAndAnErrorHoldsNoKeys) {
    auto session = openSession("kdbx/CliPassword.kdbx");
    session->unlock(password("correct horse"), std::nullopt);
    // Started before any queue has run, so both attempts are in flight together.
    session->unlock(password("wrong"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(failureCode(*session), "auth.invalid_credentials");
    EXPECT_EQ(session->compositeKey(), nullptr);
    EXPECT_EQ(session->sessionKey(), nullptr);
    EXPECT_EQ(session->rootGroup(), nullptr);
    EXPECT_EQ(session->draft(), nullptr);
    EXPECT_FALSE(session->hasInactivityTimer());
    // One, not two: the overtaken attempt adds nothing to the count.
    EXPECT_EQ(session->failedAttempts(), 1);

    // The same overlap in reverse: the older attempt is the wrong one and must not turn the newer
    // success into an error.
    session->unlock(password("wrong"), std::nullopt);
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->failedAttempts(), 0);

    // Unlocking over an open database changes nothing: its edits stay.
    session->createGroup("Mine", *session->topLevelGroupID());
    auto draft = session->draft();
    session->unlock(password("wrong"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->draft(), draft);
}

// An equal failure is no change: the unlock screen is not told again.
TEST_F(DatabaseViewModelUnlockTest, StatesCompareTheirFailuresByValue) {
    using State = DatabaseViewModel::State;
    DatabaseOpenFailure failure;
    failure.errorCode = "auth.invalid_credentials";
    // A copy has equal fields but becomes an object of its own below, so a comparison of the
    // pointers would call the two states different.
    auto other = failure;
    EXPECT_EQ(State::error(std::make_shared<const DatabaseOpenFailure>(failure)),
              State::error(std::make_shared<const DatabaseOpenFailure>(other)));
    other.summary = "different";
    EXPECT_NE(State::error(std::make_shared<const DatabaseOpenFailure>(failure)),
              State::error(std::make_shared<const DatabaseOpenFailure>(other)));
    // An error without a failure differs from one with a failure, so the comparison has to handle
    // a null pointer.
    EXPECT_NE(State::error(nullptr), State::error(std::make_shared<const DatabaseOpenFailure>(failure)));

    auto session = harness.make();
    NotificationLog log(session->registrar());
    session->setState(State::error(std::make_shared<const DatabaseOpenFailure>(failure)));
    // A different object with equal content, which is why the count stays at 1.
    session->setState(State::error(std::make_shared<const DatabaseOpenFailure>(failure)));
    EXPECT_EQ(log.count("state"), 1);
}

// A save that failed after a lock left its error for the next unlock to show, and the shared
// copy was not refreshed again after an unlock.
TEST_F(DatabaseViewModelUnlockTest, AnUnlockStartsWithoutTheLastUnlocksSaveOutcomes) {
    auto operations = harness.operations();
    // Each save fails, which leaves a save error behind for the next unlock to clear.
    operations.localSave = [](const DatabaseDraft&, const DatabaseReference&, const SymmetricKey&, const Bytes&,
                              const std::optional<Bytes>&, const SymmetricKey*) -> SaveResult {
        throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    };
    auto reference = harness.addFixture("keepassxc-made/KeepassxcImported.kdbx");
    auto session = harness.unlocked(reference, "fixture", operations);
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    // The first refresh brings the shared copy up to date. The second, counted by the log, finds
    // the file unchanged and does not start.
    session->refreshSharedCache();
    harness.runAll();
    NotificationLog log(session->registrar());
    session->refreshSharedCache();
    harness.runAll();
    EXPECT_EQ(log.count("isRefreshingSharedCache"), 0) << "the file did not change";

    session->createGroup("Mine", *session->topLevelGroupID());
    session->requestSave();
    // Locks before any queue has run since the request, so the save fails when the session is
    // already locked.
    session->lock(true);
    harness.runAll();
    ASSERT_TRUE(session->saveError().has_value()) << "the failure arrived after the lock";

    session->unlock(password("fixture"), std::nullopt);
    harness.runAll();
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_EQ(session->saveError(), std::nullopt);
    EXPECT_EQ(session->saveConflict(), std::nullopt);
    log.clear();
    session->refreshSharedCache();
    harness.runAll();
    // Two announcements are one complete refresh: the flag goes up and comes down again.
    EXPECT_EQ(log.count("isRefreshingSharedCache"), 2) << "the unlocked database is copied again";
}

TEST_F(DatabaseViewModelUnlockTest, FileFailuresNeverCount) {
    auto session = openSession("kdbx/CliPassword.kdbx");
    // Cut to 100 bytes the file can still be read but no longer parsed, so even the right password
    // cannot open it.
    std::filesystem::resize_file(harness.root / "user" / "CliPassword.kdbx", 100);
    // Four attempts are one more than the three wrong passwords that start a lockout. Had these
    // failures counted, the code below would be "auth.locked_out".
    for (int i = 0; i < 4; ++i) {
        session->unlock(password("correct horse"), std::nullopt);
        harness.runAll();
    }
    EXPECT_EQ(failureCode(*session), "open.parse_failed");
    EXPECT_EQ(session->failedAttempts(), 0);

    std::filesystem::remove(harness.root / "user" / "CliPassword.kdbx");
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(failureCode(*session), "file.not_found");
    EXPECT_FALSE(session->canRemoveMissingDocumentsFile());
}

TEST_F(DatabaseViewModelUnlockTest, AStalledReadTimesOutAfterTenSeconds) {
    auto session = openSession("kdbx/CliPassword.kdbx");
    auto operations = harness.operations();
    std::vector<Task> stalled;
    // Keeps the read instead of running it, so to the session the file does not answer.
    operations.startFileRead = [&](Task task) { stalled.push_back(std::move(task)); };
    // The first session served to list the fixture. This one takes over its reference with the
    // operations whose reads stall.
    session = DatabaseViewModel::make(session->databaseReference(), harness.runtime(), operations);
    session->unlock(password("correct horse"), std::nullopt);
    // Stops just short of the limit: at 9.9 seconds the session still waits, and the 0.1 seconds
    // added below complete the ten.
    harness.scheduler.advance(9.9);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocking);
    harness.scheduler.advance(0.1);
    harness.runAll();
    EXPECT_EQ(failureCode(*session), "file.read_timeout");
    // A slow file is not a missing one, so no new location is asked for.
    EXPECT_FALSE(session->canRelinkDatabaseFile());

    // The read that finally returns is ignored.
    for (auto& task : stalled) task();
    harness.runAll();
    EXPECT_EQ(failureCode(*session), "file.read_timeout");
}

// A lock (or close) while the key is derived must not bring the database back.
TEST_F(DatabaseViewModelUnlockTest, AnUnlockOvertakenByALockIsDropped) {
    auto session = openSession("kdbx/CliPassword.kdbx");
    session->unlock(password("correct horse"), std::nullopt);
    harness.workers.runUntilIdle();   // the read
    harness.mainQueue.runUntilIdle();  // hands the bytes to the parse
    // The one task left is the parse with its key derivation. The lock below lands before it runs,
    // and its result then reaches a session that is already locked.
    ASSERT_EQ(harness.workers.pendingCount(), 1u);
    session->lock(true);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->rootGroup(), nullptr);
    EXPECT_EQ(session->compositeKey(), nullptr);
    EXPECT_EQ(session->sessionKey(), nullptr);
    EXPECT_FALSE(session->hasInactivityTimer());

    // Also when the lock comes while the file is still being read.
    session->unlock(password("correct horse"), std::nullopt);
    // This time not even the read has run; it belongs to an attempt the lock has ended.
    session->lock(false);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(session->rootGroup(), nullptr);
}

// The list's bookkeeping is file work: the install only queues it, a worker writes the list,
// and the entry it read back is applied on the main queue.
TEST_F(DatabaseViewModelUnlockTest, TheOpenIsRecordedInTheListOffTheMainQueue) {
    // Loads the list anew on each call, so it shows what has been stored and not what the session
    // holds. A missing id is recorded as a failure and an empty reference returned, so the caller
    // can go on.
    auto listed = [](const Uuid& id) {
        for (const auto& reference : DatabaseListStore::load())
            if (reference.id == id) return reference;
        ADD_FAILURE() << "not listed";
        return DatabaseReference();
    };
    // Runs worker and main-queue tasks one batch at a time until the session is unlocked.
    auto runUntilInstalled = [&](DatabaseViewModel& session) {
        while (session.state().kind == Kind::unlocking) {
            ASSERT_GT(harness.workers.pendingCount() + harness.mainQueue.pendingCount(), 0u);
            harness.workers.runUntilIdle();
            harness.mainQueue.runUntilIdle();
        }
        ASSERT_EQ(session.state().kind, Kind::unlocked) << failureCode(session);
    };

    struct Case {
        const char* name;
        bool listWritable;
        bool referenceChangedMeanwhile;
    };
    for (const auto& c : {Case{"written and applied", true, false},
                          Case{"an unwritable list leaves the database open", false, false},
                          Case{"a reference set meanwhile is kept", true, true}}) {
        // A database of its own per case, never opened before.
        const auto file = harness.root / "user" / (std::string(c.name).substr(0, 12) + ".kdbx");
        std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "kdbx/CliPassword.kdbx", file);
        auto session = harness.make(DatabaseListStore::add(file));
        const auto id = session->databaseReference().id;
        session->unlock(password("correct horse"), std::nullopt);
        runUntilInstalled(*session);
        // A failed ASSERT inside the lambda leaves just the lambda, so the test has to stop here
        // itself.
        if (HasFatalFailure()) return;
        // Installed: the write waits on a worker, nothing of it is on disk or shown yet.
        EXPECT_EQ(harness.workers.pendingCount(), 1u) << c.name;
        EXPECT_FALSE(listed(id).lastOpenedAt) << c.name;
        EXPECT_FALSE(session->databaseReference().lastOpenedAt) << c.name;
        auto meanwhile = session->databaseReference();
        meanwhile.nickname = "Renamed meanwhile";
        if (c.referenceChangedMeanwhile) session->setDatabaseReference(meanwhile);

        if (c.listWritable) {
            harness.workers.runUntilIdle();
        } else {
            // Writes of more than a byte fail while the worker runs.
            rlimit saved{};
            ::getrlimit(RLIMIT_FSIZE, &saved);
            // Going over the size limit raises SIGXFSZ, which ends the process by default. With
            // the signal ignored the write fails with an error instead, which is what the worker
            // is meant to meet.
            auto previous = ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            // Lowers the soft limit alone, so the saved value can be put back without special
            // rights. The limit holds for the whole process and is restored right after the worker
            // has run.
            limit.rlim_cur = 1;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            harness.workers.runUntilIdle();
            ::setrlimit(RLIMIT_FSIZE, &saved);
            ::signal(SIGXFSZ, previous);
        }
        EXPECT_EQ(listed(id).lastOpenedAt.has_value(), c.listWritable) << c.name;
        EXPECT_FALSE(session->databaseReference().lastOpenedAt) << c.name << ": applied only on the main queue";

        harness.runAll();
        EXPECT_EQ(session->state().kind, Kind::unlocked) << c.name;
        if (c.referenceChangedMeanwhile) {
            // The stored entry has the time of opening, but the session's reference was replaced
            // after the write was queued. Applying the entry would lose the new nickname, so it is
            // dropped.
            EXPECT_EQ(session->databaseReference(), meanwhile) << c.name;
        } else {
            // Session and list agree even when the write failed: neither then has a time of
            // opening.
            EXPECT_EQ(session->databaseReference(), listed(id)) << c.name;
            EXPECT_EQ(session->databaseReference().lastOpenedAt.has_value(), c.listWritable) << c.name;
        }
        session->lock(true);
        // The harness serves all three cases, so nothing may be left on a queue: the next case
        // expects exactly one pending worker task after its install.
        harness.runAll();
    }
}

TEST_F(DatabaseViewModelUnlockTest, TheRememberedEntryIsReselectedInItsGroup) {
    harness.reopenLastEntry = true;
    auto session = openSession("kdbx/CliPassword.kdbx");
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    ASSERT_EQ(session->state().kind, Kind::unlocked);
    // Held as a copy, because the lock below drops the tree the entry comes from.
    std::optional<KPEntry> mail;
    for (const auto& entry : session->rootGroup()->allEntries()) {
        if (entry.title == "Mail") mail = entry;
    }
    ASSERT_TRUE(mail);
    session->setSelectedEntryID(mail->id);
    // The lock notes the selected entry in selectionToRestore before it clears the selection.
    session->lock(true);
    ASSERT_TRUE(session->selectionToRestore());

    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->selectionToRestore(), std::nullopt);
    EXPECT_EQ(session->selectedEntryID(), mail->id);
    // The entry was selected without naming a group, yet its group is selected after the unlock.
    // Since a change of group clears the entry, a restore has to set the group first.
    ASSERT_TRUE(session->selectedGroupID());
    EXPECT_EQ(session->navigationPath().entryID, mail->id);

    // With the setting off the remembered selection is consumed without effect.
    session->lock(true);
    // Switched off only after the lock, so a selection had been remembered and it is the unlock
    // that discards it.
    harness.reopenLastEntry = false;
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->selectionToRestore(), std::nullopt);
    EXPECT_EQ(session->selectedEntryID(), std::nullopt);
}

}  // namespace
}  // namespace tessaly::testing

namespace tessaly::testing {
namespace {

// Adds nothing to the fixture; it gives the tests about file locations a suite name of their own.
class DatabaseViewModelFileLocationTest : public DatabaseViewModelUnlockTest {};

TEST_F(DatabaseViewModelFileLocationTest, AMovedFileIsRelinkedAndUnlocks) {
    auto session = openSession("kdbx/CliPassword.kdbx");
    auto moved = harness.root / "user" / "Moved.kdbx";
    std::filesystem::rename(harness.root / "user" / "CliPassword.kdbx", moved);
    // The file has already moved, but the session learns of it through a failed unlock. Until then
    // it offers no new location.
    EXPECT_FALSE(session->canRelinkDatabaseFile());
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    ASSERT_EQ(failureCode(*session), "file.not_found");
    EXPECT_TRUE(session->hasFileLocation());
    ASSERT_TRUE(session->canRelinkDatabaseFile());

    session->relinkDatabaseFile(moved);
    // Choosing the new location clears the error but does not unlock: the password has to be given
    // again.
    EXPECT_EQ(session->state().kind, Kind::locked);
    session->unlock(password("correct horse"), std::nullopt);
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
}

TEST_F(DatabaseViewModelFileLocationTest, TheRememberedKeyFileIsReadBack) {
    auto reference = harness.addFixture("kdbx/CliKeyFile.kdbx");
    auto keyFile = harness.root / "user" / "Chosen.key";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "kdbx/CliKeyFile.key", keyFile);
    DatabaseListStore::setKeyFileBookmark(storage::Bookmark::create(keyFile), reference);
    // Loaded from the list again, because the reference returned by addFixture was made before the
    // bookmark was stored. The list holds this one database, so front() is the right one.
    auto session = harness.make(DatabaseListStore::load().front());

    std::optional<DatabaseViewModel::RememberedKeyFile> loaded;
    // Tells a callback that ran with nothing from one that did not run, which loaded alone could
    // not.
    bool answered = false;
    session->loadRememberedKeyFile([&](auto file) {
        answered = true;
        loaded = std::move(file);
    });
    harness.runAll();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "Chosen.key");
    // The bytes are moved into the unlock, so loaded must not be used for its data after this
    // line.
    session->unlock(password("pw"), std::move(loaded->data));
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);

    // A key file that vanished gives nothing.
    std::filesystem::remove(keyFile);
    answered = false;
    session->loadRememberedKeyFile([&](auto file) {
        answered = true;
        loaded = std::move(file);
    });
    harness.runAll();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(loaded);
}

// For an unlock and for reading the remembered key file back, the list is only bookkeeping:
// one another program keeps locked fails neither, and stays as it is.
TEST_F(DatabaseViewModelFileLocationTest, AListThatStaysLockedFailsNeitherTheKeyFileNorTheUnlock) {
    auto reference = harness.addFixture("kdbx/CliKeyFile.kdbx");
    auto keyFile = harness.root / "user" / "Chosen.key";
    const auto keyFileFixture = std::filesystem::path(CALVENTO_FIXTURES_DIR) / "kdbx/CliKeyFile.key";
    std::filesystem::copy_file(keyFileFixture, keyFile);
    DatabaseListStore::setKeyFileBookmark(storage::Bookmark::create(keyFile), reference);
    // The key file is replaced by a copy: its bookmark is stale, and reading it back renews it.
    std::filesystem::copy_file(keyFileFixture, harness.root / "user" / "Chosen.new");
    std::filesystem::rename(harness.root / "user" / "Chosen.new", keyFile);
    auto session = harness.make(DatabaseListStore::load().front());
    // Kept byte by byte, so that any write to the list, however small, shows up in the comparison
    // below.
    const auto listBefore = storage::readWholeFile(DatabaseListStore::listURL());

    {
        // With a limit of zero, store operations give up on a held lock at once; otherwise each
        // would wait for a lock this same thread holds until the end of the block.
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        std::optional<DatabaseViewModel::RememberedKeyFile> loaded;
        // Reading the key file back also tries to store the renewed bookmark. The lock prevents
        // that, but the bytes have to arrive all the same.
        session->loadRememberedKeyFile([&](auto file) { loaded = std::move(file); });
        EXPECT_NO_THROW(harness.runAll());
        ASSERT_TRUE(loaded) << "a renewal the list cannot take loses no key file";
        EXPECT_NO_THROW(session->unlock(password("pw"), std::move(loaded->data)));
        EXPECT_NO_THROW(harness.runAll());
        EXPECT_EQ(session->state().kind, Kind::unlocked) << failureCode(*session);
        // Neither the renewed bookmark nor the time of opening was written.
        EXPECT_EQ(storage::readWholeFile(DatabaseListStore::listURL()), listBefore);
    }
    // The session must not show a time of opening that the list does not hold, so its reference
    // still equals the stored entry.
    EXPECT_EQ(session->databaseReference(), DatabaseListStore::load().front());
}

}  // namespace
}  // namespace tessaly::testing
