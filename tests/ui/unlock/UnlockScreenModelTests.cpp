/*
 * Exercises the unlock screen's model and the inline biometric session against a test harness
 * whose main queue, workers and clock move when a test says so. A test makes a session, puts a
 * screen model over it, acts on the model, and then calls harness.runAll() so that queued work and
 * its results arrive. Checks placed before runAll() therefore see the state while work is still
 * under way. Most expectations read the model, which derives its content, header and card from the
 * session's state. Timed behaviour needs the clock moved by hand, and scheduled steps also need
 * the scheduler run.
 */
#include <gtest/gtest.h>

#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/ui/unlock/UnlockScreenModel.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using testing::SessionHarness;
using Kind = DatabaseViewModel::State::Kind;
using Content = UnlockScreenModel::Content;

// Builds the failure that a test puts into a session by hand, without a real attempt to open
// anything. Title and summary are fixed, so what can make two results differ is the category, the
// code and canChooseDifferentFile, which is false unless asked for.
std::shared_ptr<const DatabaseOpenFailure> failure(DatabaseOpenFailure::Category category, std::string code,
                                                   bool canChooseDifferentFile = false) {
    DatabaseOpenFailure f;
    f.title = "Title";
    f.summary = "Summary";
    f.errorCode = std::move(code);
    f.category = category;
    f.canChooseDifferentFile = canChooseDifferentFile;
    return std::make_shared<const DatabaseOpenFailure>(f);
}

// Shared ground for the screen tests: the fixture supplies the screen's outside world and records
// what the screen does to it. The lambdas it hands out capture this, so a model must not be used
// after its fixture is gone.
class UnlockScreenModelTest : public ::testing::Test {
protected:
    SessionHarness harness;
    // Counts calls of the screen's back action, so a test can tell "left once" from "left twice"
    // and from "stayed".
    int backs = 0;
    // Read through a lambda at the moment the model asks, so a test may change it after a model or
    // inline session has been made.
    bool storedBiometricKey = false;
    std::vector<std::string> copies;

    // Starts from the standard environment on the harness's queues and replaces what would reach
    // the real machine: the stored key lookup, the sensor kind and the clipboard. It returns a
    // fresh value, so a test can alter one more hook without affecting other models.
    UnlockScreenModel::Environment environment() {
        auto e = UnlockScreenModel::Environment::standard(harness.mainQueue, harness.workers, harness.scheduler);
        e.hasStoredBiometricKey = [this](SessionUnlocking&) { return storedBiometricKey; };
        e.biometryKind = [] { return BiometryKind::none; };
        e.copy = [this](std::string_view text) { copies.emplace_back(text); };
        return e;
    }
    // Makes a new model on each call, while the session is passed in. Two models can therefore
    // watch one session, which is how the tests compare a screen with a back button to one
    // without, or a screen before and after a lock.
    std::shared_ptr<UnlockScreenModel> screen(std::shared_ptr<DatabaseViewModel> session, bool showsBack = true) {
        return UnlockScreenModel::make(std::move(session), showsBack, [this] { ++backs; }, environment());
    }
    std::shared_ptr<DatabaseViewModel> fixtureSession(const char* fixture) {
        return harness.make(harness.addFixture(fixture));
    }
    std::filesystem::path userFile(const std::string& name, std::string_view contents) {
        auto path = harness.root / "user" / name;
        storage::writeFileAtomically(path, toBytes(contents));
        return path;
    }
};

// The category alone does not settle the content. Two cases share fileAccess, yet
// key_file.hash_mismatch keeps the form under the card, since other credentials can still help,
// while file.not_found leaves the card alone.
TEST_F(UnlockScreenModelTest, ContentFollowsTheSessionState) {
    using C = DatabaseOpenFailure::Category;
    auto session = fixtureSession("kdbx/CliPassword.kdbx");
    auto model = screen(session);
    EXPECT_EQ(model->content(), Content::form);
    struct Case {
        C category;
        const char* code;
        Content content;
    };
    for (const auto& c : {Case{C::authentication, "auth.invalid_credentials", Content::cardAndForm},
                          Case{C::fileAccess, "key_file.hash_mismatch", Content::cardAndForm},
                          Case{C::fileAccess, "file.not_found", Content::card},
                          Case{C::unsupportedFormat, "format.unsupported", Content::card}}) {
        // No queue runs between setting the state and asking for the content, so content() has to
        // answer from the session's present state and not from a value refreshed later.
        session->setState(DatabaseViewModel::State::error(failure(c.category, c.code)));
        EXPECT_EQ(model->content(), c.content) << c.code;
    }
    // A file that cannot be located: the message outside the error state, the card inside it.
    auto lost = harness.make();  // listed nowhere, no bookmark
    // This session is locked, not failed, when first asked, which gives unavailable. Once it holds
    // an error, the card wins over the missing location, so the order of those two checks matters.
    auto lostModel = screen(lost);
    EXPECT_EQ(lostModel->content(), Content::unavailable);
    lost->setState(DatabaseViewModel::State::error(failure(C::fileAccess, "file.not_found")));
    EXPECT_EQ(lostModel->content(), Content::card);
}

// The nickname is trimmed before it is compared. Two spaces trim to nothing and " Vault.kdbx "
// trims to the file name itself, so neither adds a line; "Family" differs, so the line shows
// "Vault.kdbx".
TEST_F(UnlockScreenModelTest, TheFileNameLineShowsOnlyBesideADifferentNickname) {
    struct Case {
        std::optional<std::string> nickname;
        std::optional<std::string> line;
    };
    for (const auto& c : {Case{std::nullopt, std::nullopt}, Case{"  ", std::nullopt},
                          Case{" Vault.kdbx ", std::nullopt}, Case{"Family", "Vault.kdbx"}}) {
        auto reference = testing::localReference();
        reference.nickname = c.nickname;
        auto model = screen(harness.make(reference));
        auto header = model->header();
        EXPECT_EQ(header.filenameLine, c.line) << c.nickname.value_or("(none)");
        EXPECT_FALSE(header.biometricBadge);
    }
    // The badge is an optional kind. Here it must hold BiometryKind::none, which is not the same
    // as being empty: empty, as in the loop above, means that no key is stored.
    storedBiometricKey = true;
    EXPECT_EQ(screen(harness.make())->header().biometricBadge, BiometryKind::none)
        << "a stored key with no biometry shows the plain lock";
}

// The desktop keeps no biometric key, so "Remove Database?" speaks only of the cached copy.
TEST_F(UnlockScreenModelTest, TheRemovalMessageNamesWhatGoes) {
    // The nickname stands in the message in place of the file name, between curly quotes, which
    // the expected text spells as escapes.
    auto reference = testing::localReference();
    reference.nickname = "Family";
    EXPECT_EQ(screen(harness.make(reference))->removeConfirmationMessage(),
              "\u201CFamily\u201D will be removed from Calvento, including its cached copy.");
}

// Walks one session through several failures and reads the card after each. An authentication
// failure has no way back to the list on its card, because the form is still there to try again; a
// file failure has one, and its title depends on canChooseDifferentFile.
TEST_F(UnlockScreenModelTest, CardActionsFollowTheFailure) {
    using C = DatabaseOpenFailure::Category;
    auto session = fixtureSession("kdbx/CliPassword.kdbx");
    auto model = screen(session);
    // Shares the session with the first model but is made without a back action, so its card must
    // leave out the button even for a failure that allows another file to be chosen.
    auto noBack = screen(session, false);
    session->setState(DatabaseViewModel::State::error(failure(C::authentication, "auth.invalid_credentials")));
    EXPECT_TRUE(model->card()->isAuthentication);
    EXPECT_EQ(model->card()->backToListTitle, std::nullopt);
    session->setState(DatabaseViewModel::State::error(failure(C::fileAccess, "file.not_found", true)));
    EXPECT_EQ(model->card()->backToListTitle, "Choose Different File");
    EXPECT_TRUE(model->card()->showsRelink);
    EXPECT_EQ(noBack->card()->backToListTitle, std::nullopt);
    session->setState(DatabaseViewModel::State::error(failure(C::fileAccess, "file.read_timeout", false)));
    EXPECT_EQ(model->card()->backToListTitle, "Back to Database List");
    EXPECT_FALSE(model->card()->showsRelink);

    // Feedback is offered only where a report can be sent somewhere.
    EXPECT_FALSE(model->card()->showsFeedback);
    // Feedback depends on the environment giving an address for the failure. screen() takes no
    // environment, so this model is made directly with the altered copy.
    auto withAddress = environment();
    withAddress.feedbackURL = [](const DatabaseOpenFailure&) { return std::optional<std::string>("mailto:a@b.c"); };
    auto reporting = UnlockScreenModel::make(session, true, [] {}, withAddress);
    EXPECT_TRUE(reporting->card()->showsFeedback);

    // The copy confirmation stays until the code changes.
    model->copyErrorDetails();
    EXPECT_TRUE(model->copiedErrorDetails());
    ASSERT_EQ(copies.size(), 1u);
    // The expected text comes from the session's current failure, so this check has to stand
    // before the next setState replaces it.
    EXPECT_EQ(copies[0], session->state().failure->reportText());
    // This is a new failure object with a different flag but an unchanged code. The confirmation
    // surviving it shows that the code is compared, not the object or the mere fact of a state
    // change.
    session->setState(DatabaseViewModel::State::error(failure(C::fileAccess, "file.read_timeout", true)));
    EXPECT_TRUE(model->copiedErrorDetails()) << "same code";
    session->setState(DatabaseViewModel::State::error(failure(C::fileAccess, "file.not_found")));
    EXPECT_FALSE(model->copiedErrorDetails());
}

// Follows the button, Return, Escape and Try Again from an empty form to an open database. Return
// on an empty form does nothing, while Try Again raises the focus request count from 0 to 1 so
// that the view can move the cursor.
TEST_F(UnlockScreenModelTest, EnablementReturnEscapeAndTryAgain) {
    auto session = fixtureSession("kdbx/CliPassword.kdbx");
    auto model = screen(session);
    EXPECT_FALSE(model->canUnlock());
    model->submitPassword();  // nothing typed, no key file, no stored key
    EXPECT_EQ(session->state().kind, Kind::locked);
    model->retryUnlock();
    EXPECT_EQ(model->passwordFocusRequest(), 1) << "Try Again with nothing entered asks for the password";
    model->setPassword(SecureString("c"));
    EXPECT_TRUE(model->canUnlock());
    model->escape();
    EXPECT_EQ(backs, 1);

    model->setPassword(SecureString("correct horse"));
    model->submitPassword();
    // Submitting moves the session to unlocking at once, while the work itself waits for runAll().
    // That gap is what lets the test press Escape in the middle of an attempt.
    EXPECT_EQ(session->state().kind, Kind::unlocking);
    EXPECT_FALSE(model->canUnlock());
    model->escape();
    EXPECT_EQ(backs, 1) << "Escape does nothing while the database opens";
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
    EXPECT_TRUE(model->password().empty()) << "cleared once it opened the database";
}

// Three wrong passwords in a row bring on the back-off: the first two attempts report invalid
// credentials and the third reports the lock-out. The password is set again on every pass because
// a failed attempt clears it.
TEST_F(UnlockScreenModelTest, AFailedAttemptStartsAfreshAndTheBackOffShowsOnTheCard) {
    auto session = fixtureSession("kdbx/CliPassword.kdbx");
    auto model = screen(session);
    for (const char* code : {"auth.invalid_credentials", "auth.invalid_credentials", "auth.locked_out"}) {
        model->setPassword(SecureString("wrong"));
        model->retryUnlock();
        harness.runAll();
        ASSERT_TRUE(model->card());
        EXPECT_EQ(model->card()->errorCode, code);
        EXPECT_TRUE(model->password().empty()) << "the screen after an attempt starts afresh";
    }
    EXPECT_EQ(model->content(), Content::cardAndForm);
    // Set once for both attempts below. The attempt refused by the back-off leaves the typed
    // password in place, so the second one opens the database without it being entered again.
    model->setPassword(SecureString("correct horse"));
    model->unlockWithEnteredKey();
    harness.runAll();
    EXPECT_EQ(model->card()->errorCode, "auth.locked_out") << "inside the back-off nothing opens";
    // The back-off is measured on the harness clock, so moving it by 2 ends the wait without any
    // real time passing.
    harness.clock.advance(2);
    model->unlockWithEnteredKey();
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
}

// Takes the picker through its four endings. A path that cannot be read and a cancelled panel both
// leave no alert, an error reported by the panel itself raises one, and a readable file is taken
// as the key.
TEST_F(UnlockScreenModelTest, APickedKeyFileOpensAndAnUnreadableOneIsDroppedSilently) {
    auto session = fixtureSession("kdbx/CliKeyFile.kdbx");
    auto model = screen(session);
    auto keyFile = harness.root / "user" / "Mine.key";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "kdbx/CliKeyFile.key", keyFile);

    model->presentFilePicker(FilePickerTarget::keyFile);
    // The result is a pair of optionals, the chosen path and an error message. The panel succeeded
    // here; it is the later read of the path that fails, which is why the queues must run before
    // the checks.
    model->filePickerFinished({harness.root / "user" / "missing.key", std::nullopt});
    harness.runAll();
    EXPECT_FALSE(model->keyFileData());
    EXPECT_FALSE(model->selectionAlert());

    model->presentFilePicker(FilePickerTarget::keyFile);
    model->filePickerFinished({std::nullopt, std::nullopt});  // cancelled
    EXPECT_FALSE(model->selectionAlert());
    model->presentFilePicker(FilePickerTarget::keyFile);
    model->filePickerFinished({std::nullopt, "The disk is gone."});
    ASSERT_TRUE(model->selectionAlert());
    EXPECT_EQ(model->selectionAlert()->title, "Couldn\u2019t Open File");

    model->presentFilePicker(FilePickerTarget::keyFile);
    model->filePickerFinished({keyFile, std::nullopt});
    harness.runAll();
    EXPECT_EQ(model->keyFileName(), "Mine.key");
    EXPECT_EQ(model->header().keyFileName, "Mine.key");
    EXPECT_TRUE(model->canUnlock()) << "a key file alone enables the button";

    // Without the password the key file alone is wrong; with it the database opens.
    model->retryUnlock();
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::error);
    EXPECT_FALSE(model->keyFileData()) << "a fresh screen: the picked file must be chosen again";
    // The failed attempt discarded the picked file, so it is picked again before the password is
    // typed. Both must be present for this fixture to open.
    model->presentFilePicker(FilePickerTarget::keyFile);
    model->filePickerFinished({keyFile, std::nullopt});
    harness.runAll();
    model->setPassword(SecureString("pw"));
    model->unlockWithEnteredKey();
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::unlocked);
}

// Covers the race between two sources of a key file: the one remembered for the database, read
// when the screen appears, and the one the user picks. The pick wins whichever read ends first.
TEST_F(UnlockScreenModelTest, ALateRememberedKeyFileNeverReplacesTheChosenOne) {
    auto reference = harness.addFixture("kdbx/CliKeyFile.kdbx");
    auto remembered = harness.root / "user" / "Remembered.key";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "kdbx/CliKeyFile.key", remembered);
    DatabaseListStore::setKeyFileBookmark(storage::Bookmark::create(remembered), reference);
    // The session is made from the row loaded back from the list, since that is where the key file
    // bookmark was just stored.
    auto session = harness.make(DatabaseListStore::load().front());

    // Loaded once the screen appears.
    auto first = screen(session);
    first->appear();
    harness.runAll();
    EXPECT_EQ(first->keyFileName(), "Remembered.key");
    // And again after a failed attempt.
    first->unlockWithEnteredKey();
    harness.runAll();
    EXPECT_EQ(session->state().kind, Kind::error);
    EXPECT_EQ(first->keyFileName(), "Remembered.key");

    // Chosen while the remembered one is still being read: the choice stands.
    std::vector<Task> slowReads;
    auto operations = harness.operations();
    // Holds the session's file reads instead of running them, so the test decides when the
    // remembered file arrives. The vector is captured by reference and is declared before the
    // session that uses it.
    operations.startFileRead = [&](Task task) { slowReads.push_back(std::move(task)); };
    auto slowSession = DatabaseViewModel::make(DatabaseListStore::load().front(), harness.runtime(), operations);
    auto second = screen(slowSession);
    second->appear();
    auto chosen = userFile("Chosen.key", "another key file");
    second->presentFilePicker(FilePickerTarget::keyFile);
    second->filePickerFinished({chosen, std::nullopt});
    harness.runAll();
    EXPECT_EQ(second->keyFileName(), "Chosen.key");
    // One held read means the remembered file was asked for once, and that the picked file took
    // another route. It also guards the index below.
    ASSERT_EQ(slowReads.size(), 1u);
    slowReads[0]();
    harness.runAll();
    EXPECT_EQ(second->keyFileName(), "Chosen.key") << "the late remembered file is not applied";
    // The bytes are checked as well as the name, so a late result that replaced the data but left
    // the name alone would still be caught.
    auto chosenBytes = toBytes("another key file");
    EXPECT_EQ(*second->keyFileData(), SecureBytes(chosenBytes.begin(), chosenBytes.end()));

    // The screen went before the read ended: the result reaches no one.
    auto third = screen(session);
    third->appear();
    // Drops the model while its read is still queued. Nothing is expected afterwards except that
    // runAll() can finish: a completion that used the model without checking that it still exists
    // would touch freed memory here.
    third.reset();
    harness.runAll();
}

// A screen reached without a manual lock is sealed as soon as it appears. After a manual lock the
// badge starts open and seals later: not yet at 0.1, but sealed by 0.16, so the delay lies between
// the two.
TEST_F(UnlockScreenModelTest, TheBadgeSealsAfterAManualLockOnly) {
    auto session = fixtureSession("kdbx/CliPassword.kdbx");
    auto automatic = screen(session);
    automatic->appear();
    EXPECT_TRUE(automatic->isSealed());
    session->setDidManuallyLock(true);
    auto manual = screen(session);
    manual->appear();
    EXPECT_FALSE(manual->isSealed());
    harness.clock.advance(0.1);
    harness.scheduler.runDue();
    EXPECT_FALSE(manual->isSealed());
    harness.clock.advance(0.06);
    harness.scheduler.runDue();
    EXPECT_TRUE(manual->isSealed());
}

// "Remove" for a database whose file is gone: the row goes and the screen returns to the
// list at once, while the keyring (which may take its whole timeout) is asked on a worker. A
// list another program keeps locked says so after its limit, and the row and screen stay.
TEST_F(UnlockScreenModelTest, RemoveFromListTakesTheRowAtOnceAndLeavesTheKeyringToAWorker) {
    const auto documents = harness.root / "data" / "Calvento" / "Documents";
    storage::writeFileAtomically(documents / "Gone.kdbx", SessionHarness::fixtureBytes("kdbx/CliPassword.kdbx"));
    const auto gone = DatabaseListStore::add(documents / "Gone.kdbx");
    // The row is added while the file exists and the file is deleted afterwards, which leaves a
    // listed database with nothing behind it.
    std::filesystem::remove(documents / "Gone.kdbx");
    std::vector<std::string> deleted;
    // Records the accounts instead of asking the keyring. When an account turns up here tells the
    // test on which side of the worker hand-over the deletion ran.
    DatabaseListStore::environment().deleteKeychainItem = [&](const std::string& account) { deleted.push_back(account); };
    auto model = screen(harness.make(gone));

    {
        // With a limit of zero the model gives up on the held list at once instead of waiting. The
        // limit and the lock both end with this block, so the second removal finds the list free.
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        model->requestRemoveMissing();
        model->finishRemoveMissing(true);
    }
    EXPECT_EQ(backs, 0);
    ASSERT_TRUE(model->selectionAlert());
    EXPECT_EQ(model->selectionAlert()->title, "Couldn\u2019t Remove Database");
    EXPECT_NE(model->selectionAlert()->message.find("The database list is busy"), std::string::npos)
        << model->selectionAlert()->message;
    EXPECT_EQ(DatabaseListStore::load().size(), 1u);
    model->dismissSelectionAlert();

    model->requestRemoveMissing();
    model->finishRemoveMissing(true);
    EXPECT_EQ(backs, 1);
    EXPECT_FALSE(model->selectionAlert());
    EXPECT_TRUE(DatabaseListStore::load().empty());
    EXPECT_TRUE(deleted.empty()) << "nothing asked of the keyring on the window's thread";
    // Running the workers alone is enough for the deletion, so it does not depend on the main
    // queue or on the screen, which has already gone back.
    harness.workers.runUntilIdle();
    EXPECT_EQ(deleted, std::vector<std::string>{KeychainService::compositeKeyAccount(gone.id)});
}

// Relinking judges a picked file by its content. Plain text raises an alert and leaves the session
// failed, while an accepted file takes the session from error back to locked, which brings the
// form back.
TEST_F(UnlockScreenModelTest, LocateDatabaseFileChecksThePickedFile) {
    using C = DatabaseOpenFailure::Category;
    auto reference = harness.addFixture("kdbx/CliPassword.kdbx");
    auto session = harness.make(reference);
    session->setState(DatabaseViewModel::State::error(failure(C::fileAccess, "file.not_found")));
    auto model = screen(session);
    // The failure was built with canChooseDifferentFile false and the relink button still shows,
    // so its presence follows from the code and not from that flag.
    ASSERT_TRUE(model->card()->showsRelink);

    model->presentFilePicker(FilePickerTarget::databaseFile);
    model->filePickerFinished({userFile("notes.txt", "just some words"), std::nullopt});
    harness.runAll();
    ASSERT_TRUE(model->selectionAlert());
    EXPECT_EQ(model->selectionAlert()->title, "Invalid File");
    EXPECT_EQ(model->selectionAlert()->message, "Please select a KeePass .kdbx database.");

    // A KeePass file under another name is accepted by its signature.
    auto moved = harness.root / "user" / "moved.bin";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / "kdbx/CliPassword.kdbx", moved);
    model->presentFilePicker(FilePickerTarget::databaseFile);
    EXPECT_FALSE(model->selectionAlert()) << "presenting the panel clears the alert";
    model->filePickerFinished({moved, std::nullopt});
    harness.runAll();
    EXPECT_FALSE(model->selectionAlert());
    EXPECT_EQ(session->state().kind, Kind::locked);
    EXPECT_EQ(model->content(), Content::form);
}

// The inline biometric check, over the scripted sensor.
class InlineTouchIDTest : public UnlockScreenModelTest {
protected:
    // Each context made by a test shares this backend, so an outcome queued on it answers
    // whichever check runs next. It can be queued before or after the check starts, as long as the
    // queues have not run.
    std::shared_ptr<TestAuthenticationBackend> backend = std::make_shared<TestAuthenticationBackend>();
    bool active = true;
    // Counts the contexts asked for. A refused start makes none, so the count tells a start that
    // was turned down from one that began and ended.
    int contexts = 0;

    // Some outcomes switch the inline check off for the whole process. Clearing that both before
    // and after keeps one test from deciding the result of another.
    void SetUp() override { InlineTouchIDSession::resetForTesting(); }
    void TearDown() override { InlineTouchIDSession::resetForTesting(); }

    // Each call makes a separate session over the same switches and backend. The application state
    // and the stored key are looked up when asked for, so flipping active or storedBiometricKey
    // affects a session already made.
    std::shared_ptr<InlineTouchIDSession> inlineSession() {
        InlineTouchIDSession::Environment e;
        e.mainQueue = &harness.mainQueue;
        e.workers = &harness.workers;
        e.isApplicationActive = [this] { return active; };
        e.makeContext = [this] {
            ++contexts;
            return std::make_shared<AuthenticationContext>(backend);
        };
        e.hasStoredBiometricKey = [this](SessionUnlocking&) { return storedBiometricKey; };
        return InlineTouchIDSession::make(e);
    }
};

// The first three starts each break one condition: no stored key, an inactive application, then a
// session already unlocking. None may make a context. With all three in order, two starts in a row
// make one.
TEST_F(InlineTouchIDTest, StartsOnlyWhenEveryConditionHolds) {
    using Phase = InlineTouchIDSession::Phase;
    auto session = harness.make();
    auto touch = inlineSession();
    touch->start(session);  // no stored key
    storedBiometricKey = true;
    active = false;
    touch->start(session);
    active = true;
    session->setState(DatabaseViewModel::State::unlocking());
    touch->start(session);
    EXPECT_EQ(contexts, 0);
    session->setState(DatabaseViewModel::State::locked());
    touch->start(session);
    touch->start(session);
    EXPECT_EQ(contexts, 1) << "a second start while listening does nothing";
    EXPECT_EQ(touch->phase(), Phase::listening());

    // Stopped before the sensor answered: the answer is dropped, nothing shows.
    backend->queueOutcome(AuthErrorCode::appCancel);
    // The outcome is queued but not yet delivered. stop() goes to idle at once, and the later
    // runAll() must not turn the cancelled check into a message or take the inline view away.
    touch->stop();
    EXPECT_EQ(touch->phase(), Phase::idle());
    harness.runAll();
    EXPECT_EQ(touch->phase(), Phase::idle());
    EXPECT_TRUE(touch->usesInlineView());
}

// An unrecognised finger and a lockout leave a message, a cancel returns quietly to idle, and
// missing enrolment gives up the inline view altogether. The context is let go in every case.
TEST_F(InlineTouchIDTest, FailuresMapToMessagesSilenceOrTheOrdinaryButton) {
    using Phase = InlineTouchIDSession::Phase;
    storedBiometricKey = true;
    auto session = harness.make();
    struct Case {
        AuthErrorCode code;
        Phase phase;
        bool staysInline;
    };
    for (const auto& c : {Case{AuthErrorCode::authenticationFailed, Phase::stopped("Touch ID didn't recognize this finger."), true},
                          Case{AuthErrorCode::biometryLockout, Phase::stopped("Touch ID is locked. Enter your password to unlock."), true},
                          Case{AuthErrorCode::userCancel, Phase::idle(), true},
                          Case{AuthErrorCode::systemCancel, Phase::idle(), true},
                          Case{AuthErrorCode::notInteractive, Phase::idle(), true},
                          Case{AuthErrorCode::biometryNotEnrolled, Phase::idle(), false}}) {
        // Reset at the start of a pass, not at its end, so the effect of the last case outlives
        // the loop. The checks below rely on biometryNotEnrolled being that last case.
        InlineTouchIDSession::resetForTesting();
        auto touch = inlineSession();
        backend->queueOutcome(c.code);
        touch->start(session);
        harness.runAll();
        EXPECT_EQ(touch->phase(), c.phase) << static_cast<int>(c.code);
        EXPECT_EQ(touch->usesInlineView(), c.staysInline) << static_cast<int>(c.code);
        EXPECT_FALSE(touch->hasContext());
    }
    // Off for the rest of the process: a later session never starts.
    auto later = inlineSession();
    EXPECT_FALSE(later->usesInlineView());
    int before = contexts;
    later->start(session);
    EXPECT_EQ(contexts, before);

    // The unlock screen then offers the ordinary button.
    auto model = screen(session);
    EXPECT_EQ(model->biometricButtonTitle(), "Biometrics unavailable");
}

// A stopped session can be started again. The second check ends in a cancel, which leads to idle,
// so the message from the first failure does not come back.
TEST_F(InlineTouchIDTest, ARetryAfterAnUnrecognisedFingerListensAgain) {
    using Phase = InlineTouchIDSession::Phase;
    storedBiometricKey = true;
    auto session = harness.make();
    auto touch = inlineSession();
    backend->queueOutcome(AuthErrorCode::authenticationFailed);
    touch->start(session);
    harness.runAll();
    EXPECT_EQ(touch->phase().kind, Phase::Kind::stopped);
    // Kept to compare with the second start: the view must see a different value to know that it
    // should bind to the new context.
    int firstView = touch->authenticationView();
    backend->queueOutcome(AuthErrorCode::userCancel);
    touch->start(session);
    EXPECT_EQ(touch->phase(), Phase::listening());
    EXPECT_NE(touch->authenticationView(), firstView) << "each start binds a new control";
    harness.runAll();
    EXPECT_EQ(touch->phase(), Phase::idle());
}

}  // namespace
}  // namespace tessaly
