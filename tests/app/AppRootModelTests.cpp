/*
 * Drives a window's root model through launch, list changes, file opening and verification code
 * links, and checks the route, detail, alert and session that result. Queues, scheduler and clock
 * are manual, so a delayed step happens when the test advances time or runs the queues. The plain
 * harness root sets no read or main queue hook, and its outcomes are checked right after the call;
 * the file tests that look at the states in between build another root that reads on the worker
 * queue and answers on the main queue. Roots made from one harness share its database list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Tessaly/platform/LockFile.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "app/AppShellTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using Route = AppRootModel::Route;
using Detail = AppRootModel::Detail;
using Kind = DatabaseViewModel::State::Kind;

constexpr const char* validLink = "otpauth://totp/Example:alice?secret=JBFHX9CSUMMI2IFV&issuer=Example";

class AppRootModelTest : public ::testing::Test {
protected:
    // Googletest builds a new fixture object for each test, so list, root, queues and clock start
    // afresh every time.
    ShellHarness h;
};

TEST_F(AppRootModelTest, LaunchOpensTheQuickLaunchDatabaseOncePerProcessAndRoutesByState) {
    // The list model reads this member through a callback, so setting it after the harness was
    // built still counts, as long as it happens before resolveInitialRoute.
    h.quickLaunch = testing::localReference();
    EXPECT_EQ(h.root->route(), Route::launching);
    h.root->resolveInitialRoute();
    ASSERT_TRUE(h.root->session());
    EXPECT_EQ(h.session().state().kind, Kind::locked);
    EXPECT_EQ(h.root->route(), Route::split);
    EXPECT_EQ(h.root->detail(), Detail::unlock);

    // A second window over the same list opens nothing more.
    auto second = h.makeRoot();
    // quickLaunch is still set at this point, so the missing session shows that the first root has
    // already used up the launch.
    second->resolveInitialRoute();
    EXPECT_FALSE(second->session());
    EXPECT_EQ(second->route(), Route::split);
    EXPECT_EQ(second->detail(), Detail::selectDatabase);

    // Unlocked: the workspace alone; locked again: the split view with the session kept.
    ShellHarness::installByHand(h.session());
    EXPECT_EQ(h.root->route(), Route::workspace);
    h.session().lock(true);
    EXPECT_EQ(h.root->route(), Route::split);
    EXPECT_EQ(h.root->detail(), Detail::unlock);
    h.session().setState(DatabaseViewModel::State::unlocking());
    EXPECT_EQ(h.root->detail(), Detail::opening);
}

TEST_F(AppRootModelTest, ListChangesDropASessionOnlyWhenItsDatabaseLeavesTheList) {
    auto first = h.addFixture(testing::keepassxcFixture);
    auto second = h.addFixture("kdbx/CliPassword.kdbx");
    h.list->reload();
    h.root->resolveInitialRoute();
    h.openUnlocked(first);

    // Both entries are still there in another order, so the session must survive: what counts is
    // the presence of its database, not its position.
    h.list->setDatabases({second, first});  // reordered
    h.root->handleDatabaseListChange();
    EXPECT_TRUE(h.root->session());
    // A list that reads as empty (an unreadable list file) keeps the unlocked session.
    h.list->setDatabases({});
    h.root->handleDatabaseListChange();
    ASSERT_TRUE(h.root->session());
    EXPECT_EQ(h.session().state().kind, Kind::unlocked);
    // A list that has entries but lacks the session's database counts as a removal, unlike the
    // empty list above, and ends the session although it is unlocked.
    h.list->setDatabases({second});  // removed
    h.root->handleDatabaseListChange();
    EXPECT_FALSE(h.root->session());
    EXPECT_EQ(h.root->detail(), Detail::selectDatabase);
}

TEST_F(AppRootModelTest, ALockedSessionTakesTheNameAndMarkGivenInTheList) {
    auto listed = h.addFixture(testing::keepassxcFixture);
    h.list->reload();
    h.root->resolveInitialRoute();
    h.root->selectDatabase(listed);
    ASSERT_TRUE(h.root->session());
    ASSERT_EQ(h.session().state().kind, Kind::locked);

    // The copy keeps the id, so the list change is seen as new details for the same database
    // rather than as a removal.
    auto renamed = listed;
    renamed.nickname = "Work Vault";
    renamed.isReadOnly = true;
    h.list->setDatabases({renamed});
    h.root->handleDatabaseListChange();
    EXPECT_EQ(h.session().databaseReference().displayName(), "Work Vault");
    EXPECT_TRUE(h.session().databaseReference().isReadOnly);

    // Open, the session keeps what it opened with.
    ShellHarness::installByHand(h.session());
    h.list->setDatabases({listed});
    h.root->handleDatabaseListChange();
    // The list went back to the entry without this nickname, so finding it here proves that an
    // unlocked session ignores the change.
    EXPECT_EQ(h.session().databaseReference().nickname, std::optional<std::string>("Work Vault"));
}

TEST_F(AppRootModelTest, OpeningAListedFileOpensTheListedEntryAndLocksTheOldSessionFirst) {
    auto listed = h.addFixture(testing::keepassxcFixture);
    h.list->reload();
    // Called without an argument, openUnlocked opens localReference, so asking for the listed file
    // below is a switch to another database.
    h.openUnlocked();
    // A shared pointer would keep the old session alive. With a weak one the root can release it,
    // and the last check accepts both outcomes: gone, or still held elsewhere but locked.
    std::weak_ptr<DatabaseViewModel> previous = h.root->session();
    int clears = h.pasteboardClears;

    h.root->handleOpenURL((h.root_folder() / "user" / "KeepassxcEdited.kdbx").string());
    ASSERT_TRUE(h.root->session());
    EXPECT_EQ(h.session().databaseReference().id, listed.id);
    EXPECT_EQ(h.session().state().kind, Kind::locked);
    EXPECT_EQ(h.list->databases().size(), 1u) << "no second row";
    EXPECT_GT(h.pasteboardClears, clears) << "the old session was locked, clearing its copy";
    EXPECT_TRUE(previous.expired() || previous.lock()->state().kind == Kind::locked);
}

TEST_F(AppRootModelTest, OpeningAFileNeverDropsUnsavedEdits) {
    h.addFixture(testing::keepassxcFixture);
    h.list->reload();
    auto& session = h.openUnlocked();
    session.createGroup("New", testing::sessionUuid(1));
    ASSERT_TRUE(session.draft() && session.draft()->hasUnsavedChanges());
    auto before = h.root->session();

    h.root->handleOpenURL((h.root_folder() / "user" / "KeepassxcEdited.kdbx").string());
    EXPECT_EQ(h.root->session(), before) << "the session with edits stays";
    ASSERT_TRUE(session.pendingLockRequest());
    EXPECT_TRUE(session.pendingLockRequest()->manuallyTriggered);
    EXPECT_EQ(session.state().kind, Kind::unlocked);
}

TEST_F(AppRootModelTest, AFileThatCannotBeAddedShowsCouldntOpenAndOpensNoNamesake) {
    // A listed database called Vault.kdbx in one folder ...
    auto elsewhere = h.root_folder() / "user" / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / testing::keepassxcFixture,
                               elsewhere / "Vault.kdbx");
    DatabaseListStore::add(elsewhere / "Vault.kdbx");
    h.list->reload();
    h.root->resolveInitialRoute();
    // ... and a Vault.kdbx in another folder that cannot be read (a folder in its place).
    auto broken = h.root_folder() / "user" / "Vault.kdbx";
    std::filesystem::create_directories(broken);

    // The lookup has to go by the whole path. Matching by file name would find the entry in
    // elsewhere and open a session the user did not ask for.
    h.root->handleOpenURL(broken.string());
    EXPECT_FALSE(h.root->session());
    ASSERT_TRUE(h.root->openFailure());
    EXPECT_FALSE(h.root->openFailure()->message.empty());
    EXPECT_EQ(AppRootModel::openFailureTitle, "Couldn\u2019t Open Database");
    h.root->dismissOpenFailure();
    EXPECT_FALSE(h.root->openFailure());
}

TEST_F(AppRootModelTest, FilesFromOutsideAreReadOnAWorkerAndOnlyADatabaseIsAdded) {
    // With these two hooks a read waits in the worker queue and its answer in the main queue, so
    // the test can look at the root while a file is still being opened.
    auto root = h.makeRoot([this](AppRootModel::Environment& environment) {
        environment.mainQueue = &h.mainQueue;
        environment.startRead = [this](Task task) { h.workers.submit(std::move(task)); };
    });
    root->resolveInitialRoute();
    auto user = h.root_folder() / "user";
    // Opening a named pipe for reading normally blocks until a writer appears, so a reader that
    // treated it as a plain file would hang here.
    ASSERT_EQ(::mkfifo((user / "Pipe.kdbx").c_str(), 0600), 0);
    std::ofstream(user / "notes.txt") << "plain text";
    std::filesystem::create_directories(user / "Folder.kdbx");

    for (const char* name : {"Pipe.kdbx", "notes.txt", "Folder.kdbx"}) {
        SCOPED_TRACE(name);
        root->handleOpenURL((user / name).string());
        EXPECT_TRUE(root->isOpeningFile()) << "the caller returns before anything is read";
        h.runAll();
        EXPECT_FALSE(root->isOpeningFile());
        ASSERT_TRUE(root->openFailure());
        EXPECT_FALSE(root->openFailure()->message.empty());
        EXPECT_TRUE(DatabaseListStore::load().empty()) << "nothing stored";
        EXPECT_FALSE(root->session());
        root->dismissOpenFailure();
    }

    // A database is added on the worker and opened back on the main queue.
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / testing::keepassxcFixture,
                               user / "Real.kdbx");
    root->handleOpenURL((user / "Real.kdbx").string());
    EXPECT_FALSE(root->session());
    h.runAll();
    auto listed = DatabaseListStore::load();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(root->session());
    EXPECT_EQ(root->session()->databaseReference().id, listed[0].id);
    EXPECT_EQ(h.list->databases().size(), 1u);
    EXPECT_FALSE(root->openFailure());
}

TEST_F(AppRootModelTest, AReadThatNeverAnswersGivesUpAfterTheWaitLimitAndItsLateAnswerOpensNothing) {
    auto root = h.makeRoot([this](AppRootModel::Environment& environment) {
        environment.mainQueue = &h.mainQueue;
        environment.startRead = [this](Task task) { h.workers.submit(std::move(task)); };
    });
    root->resolveInitialRoute();
    auto user = h.root_folder() / "user";
    // The file is a good database; it stalls because the test does not run the worker queue. The
    // late answer is therefore a success, and the root must still drop it.
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / testing::keepassxcFixture,
                               user / "Stalled.kdbx");
    root->handleOpenURL((user / "Stalled.kdbx").string());
    // 9.9 seconds are within the limit and the next 0.1 makes 10, where the root gives up. Running
    // just the main queue in between leaves the read untouched in the worker queue.
    h.scheduler.advance(9.9);
    h.mainQueue.runUntilIdle();
    EXPECT_FALSE(root->openFailure());
    h.scheduler.advance(0.1);
    h.mainQueue.runUntilIdle();
    EXPECT_FALSE(root->isOpeningFile());
    ASSERT_TRUE(root->openFailure());
    h.runAll();  // the stalled read answers at last
    EXPECT_FALSE(root->session());
}

// The file answered in time and the list was what stayed busy: the alert says so, in the
// list's own words.
TEST_F(AppRootModelTest, AFileAddedWhileTheListIsBusySaysTheListIsBusy) {
    auto root = h.makeRoot([this](AppRootModel::Environment& environment) {
        environment.mainQueue = &h.mainQueue;
        environment.startRead = [this](Task task) { h.workers.submit(std::move(task)); };
        // Moving time inside the add lets the file's 10 second limit pass while the add is under
        // way, so a plain timeout alert would show up here if it won over the list's own error.
        environment.addDatabase = [this](const std::filesystem::path& path) {
            h.scheduler.advance(11);  // the list's lock holds the add past the file's limit
            return DatabaseListStore::add(path);
        };
    });
    root->resolveInitialRoute();
    auto user = h.root_folder() / "user";
    std::filesystem::copy_file(std::filesystem::path(CALVENTO_FIXTURES_DIR) / testing::keepassxcFixture,
                               user / "Busy.kdbx");
    // With no waiting time the store lock fails at once instead of holding up the test until the
    // other holder lets go.
    storage::StoreLock::setWaitLimitForTesting(std::chrono::milliseconds(0));
    {
        // Takes the same lock file the list store uses, standing for another process; the end of
        // the block releases it before the checks.
        LockFile otherProgram(storage::FileLock::lockFilePath(DatabaseListStore::listURL(), "store"),
                              LockFile::Mode::exclusive);
        root->handleOpenURL((user / "Busy.kdbx").string());
        EXPECT_TRUE(root->isOpeningFile());
        h.runAll();
    }
    // The wait limit is static, so it is cleared before the checks; otherwise later tests in this
    // process would run with no waiting time.
    storage::StoreLock::setWaitLimitForTesting(std::nullopt);
    EXPECT_FALSE(root->isOpeningFile());
    ASSERT_TRUE(root->openFailure());
    EXPECT_TRUE(root->openFailure()->message.starts_with("The database list is busy")) << root->openFailure()->message;
    EXPECT_FALSE(root->session());
    EXPECT_TRUE(DatabaseListStore::load().empty());
}

TEST_F(AppRootModelTest, LinksAreClassifiedByTheirSchemeInAnyCase) {
    struct Case {
        const char* text;
        std::optional<TOTPEnrollmentAlert> alert;
    };
    // The first link is complete and lacks just an unlocked database, the second has another type
    // than totp, and the third has no secret. The mixed case in the first and last shows that the
    // scheme is compared without regard to case.
    const Case cases[] = {
        {"OTPAUTH://totp/Example:alice?secret=JBFHX9CSUMMI2IFV", TOTPEnrollmentAlert::unlockNeeded},
        {"otpauth://hotp/Example:alice?secret=JBFHX9CSUMMI2IFV&counter=1", TOTPEnrollmentAlert::unsupportedLink},
        {"otpauth://totp/Example:alice", TOTPEnrollmentAlert::invalidLink},
        {"OtpAuth:nonsense", TOTPEnrollmentAlert::unsupportedLink},  // no "totp" type
    };
    h.root->resolveInitialRoute();
    for (const auto& c : cases) {
        h.root->dismissTOTPEnrollmentAlert();
        h.root->handleOpenURL(c.text);
        EXPECT_EQ(h.root->totpEnrollmentAlert(), c.alert) << c.text;
        EXPECT_FALSE(h.root->openFailure()) << c.text << " was taken for a file";
    }
    EXPECT_TRUE(h.list->databases().empty());
}

TEST_F(AppRootModelTest, ALinkWaitsForTheUnlockAndIsShownAFractionOfASecondAfterIt) {
    h.root->resolveInitialRoute();
    h.root->selectDatabase(testing::localReference());
    h.root->handleOpenURL(validLink);
    EXPECT_EQ(h.root->totpEnrollmentAlert(), TOTPEnrollmentAlert::unlockNeeded);
    ASSERT_TRUE(h.root->pendingTOTPEnrollment());
    EXPECT_FALSE(h.root->presentedTOTPEnrollment());

    ShellHarness::installByHand(h.session());
    EXPECT_FALSE(h.root->presentedTOTPEnrollment());
    // 0.44 seconds after the unlock nothing shows yet; 0.01 more makes 0.45, the moment the sheet
    // is presented.
    h.scheduler.advance(0.44);
    EXPECT_FALSE(h.root->presentedTOTPEnrollment());
    h.scheduler.advance(0.01);
    ASSERT_TRUE(h.root->presentedTOTPEnrollment());
    // Once the view reports the sheet as shown, the link is no longer pending and lives on in the
    // presented enrollment alone.
    h.root->enrollmentSheetShown();
    EXPECT_FALSE(h.root->pendingTOTPEnrollment());

    // Locking while the sheet shows closes it and keeps the link for the next unlock.
    h.session().lock(true);
    EXPECT_FALSE(h.root->presentedTOTPEnrollment());
    ASSERT_TRUE(h.root->pendingTOTPEnrollment());
    ShellHarness::installByHand(h.session());
    h.scheduler.advance(0.45);
    EXPECT_TRUE(h.root->presentedTOTPEnrollment());
    h.root->finishTOTPEnrollment();
    EXPECT_FALSE(h.root->presentedTOTPEnrollment());
    EXPECT_FALSE(h.root->pendingTOTPEnrollment());
}

TEST_F(AppRootModelTest, ALinkForAnUnlockedSessionIsShownAtOnce) {
    h.root->resolveInitialRoute();
    h.openUnlocked();
    h.root->handleOpenURL(validLink);
    // No scheduler step comes between the link and this check, so the 0.45 second delay belongs to
    // the unlock path.
    EXPECT_TRUE(h.root->presentedTOTPEnrollment());
    EXPECT_FALSE(h.root->totpEnrollmentAlert());
}

TEST_F(AppRootModelTest, ALinkExpiresAfterFiveMinutesOnTheNextLookNotAtExactlyFive) {
    h.root->resolveInitialRoute();
    h.root->selectDatabase(testing::localReference());
    h.root->handleOpenURL(validLink);
    h.root->dismissTOTPEnrollmentAlert();

    // Exactly 300 seconds: still valid, so an unlock presents it.
    h.clock.advance(300 - 0.45);
    ShellHarness::installByHand(h.session());
    // 299.55 seconds before the unlock and 0.45 of presentation delay add up to 300, so the limit
    // itself still counts as valid.
    h.scheduler.advance(0.45);
    ASSERT_TRUE(h.root->presentedTOTPEnrollment());

    // A link older than 300 seconds is dropped when the window next changes phase.
    h.root->finishTOTPEnrollment();
    h.session().lock(true);
    h.root->handleOpenURL(validLink);
    h.root->dismissTOTPEnrollmentAlert();
    h.clock.advance(300.5);
    h.root->handleScenePhaseChange(false);
    EXPECT_FALSE(h.root->pendingTOTPEnrollment());
    EXPECT_FALSE(h.root->totpEnrollmentAlert()) << "the alert waits a moment";
    h.scheduler.advance(0.45);
    EXPECT_EQ(h.root->totpEnrollmentAlert(), TOTPEnrollmentAlert::linkExpired);
}

TEST(TOTPEnrollmentAlertTexts, RawValuesAreExactAndEveryCaseHasItsText) {
    EXPECT_EQ(totpEnrollmentAlertFromRawValue("linkExpired"), TOTPEnrollmentAlert::linkExpired);
    // Wrong case, an empty value and a mere prefix must miss, so the lookup is an exact
    // comparison.
    EXPECT_FALSE(totpEnrollmentAlertFromRawValue("LinkExpired"));
    EXPECT_FALSE(totpEnrollmentAlertFromRawValue(""));
    EXPECT_FALSE(totpEnrollmentAlertFromRawValue("link"));
    EXPECT_EQ(title(TOTPEnrollmentAlert::unlockNeeded), "Unlock a Database");
    EXPECT_EQ(message(TOTPEnrollmentAlert::unlockNeeded),
              "Open and unlock a database, and Calvento will then add the verification code.");
    EXPECT_EQ(title(TOTPEnrollmentAlert::linkExpired), "Couldn\u2019t Add Verification Code");
    EXPECT_EQ(message(TOTPEnrollmentAlert::invalidLink), "The verification code setup link is invalid or incomplete.");
}

}  // namespace
}  // namespace tessaly
