/*
 * Exercises the model behind the database list screen without widgets: adding from files and cloud
 * providers, the row menu, renaming, key files, removal, and the alerts for queued uploads. Tests
 * write to the real store in a test folder, reload the list view model over it, call the screen as
 * a view would and then read its state. Imports wait on manual workers and delayed steps on a
 * manual scheduler, so settle() and scheduler.advance() decide when they happen. Databases the
 * screen opens are collected as ids in `selected`.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DatabaseListTestSupport.hpp"
#include "Tessaly/platform/LockFile.hpp"
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly::testing {
namespace {

using Action = DatabaseListScreenModel::MenuAction;
using Button = DatabaseListScreenModel::AlertButton;

class ListScreen : public DatabaseListTest {
protected:
    void SetUp() override {
        DatabaseListTest::SetUp();
        // The list must exist and have settled before the screen is built on top of it.
        list = std::make_unique<DatabaseListViewModel>(environment());
        settle();
        rebuildScreen();
    }
    void TearDown() override {
        // The screen works on *list, so it has to go before the list does.
        screen.reset();
        list.reset();
        DatabaseListTest::TearDown();
    }

    void rebuildScreen() {
        // Inside this function the local variable hides the fixture's environment(), which makes
        // the list's environment and not the screen's.
        DatabaseListScreenModel::Environment environment;
        environment.scheduler = &scheduler;
        environment.mainQueue = &mainQueue;
        environment.showDatabaseUsageStats = [] { return true; };
        // The import runs on the manual workers: the test sees that nothing runs before.
        environment.startImport = [this](Task task) { workers.submit(std::move(task)); };
        screen = std::make_unique<DatabaseListScreenModel>(*list, environment);
        // Opening a database shows up only as an id appended here, so the tests can check both the
        // order and that nothing was opened twice.
        screen->onSelectDatabase = [this](const DatabaseReference& r) { selected.push_back(r.id); };
    }

    // Keeps the menu's own order, so comparing titles also checks where each item stands.
    std::vector<std::string> titles(const DatabaseReference& r) {
        std::vector<std::string> out;
        for (const auto& item : screen->menuItems(r)) out.push_back(item.title);
        return out;
    }

    // Takes the whole road of a file import: "Files", the presented picker, the answer, and then
    // settle() to run the import. Tests that look at the state while an import is pending call
    // these steps themselves. A failed assertion leaves only this helper, not the test.
    void pick(const fs::path& file) {
        screen->chooseAddSource(DatabaseListScreenModel::addSources().front());
        ASSERT_TRUE(screen->pickerState().isPresented);
        screen->finishPick(file);
        settle();
    }

    std::unique_ptr<DatabaseListViewModel> list;
    std::unique_ptr<DatabaseListScreenModel> screen;
    std::vector<Uuid> selected;
};

// The order matters beyond this test, since others pick a source by position: 0 is Files, 1
// Nextcloud, 2 WebDAV and 3 FTP.
TEST_F(ListScreen, AddSourcesAreFilesNextcloudAndTheProvidersOfThisBuild) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : DatabaseListScreenModel::addSources()) got.emplace_back(s.title, s.identifier);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Files", "database.add.files"},
                                                                     {"Nextcloud", "database.add.nextcloud"},
                                                                     {"WebDAV", "database.add.webdav"},
                                                                     {"FTP", "database.add.ftp"}}));
    screen->chooseAddSource(DatabaseListScreenModel::addSources()[1]);
    EXPECT_EQ(screen->activeCloudProvider(), CloudProviderKind::webDAV) << "Nextcloud goes through WebDAV";
}

TEST_F(ListScreen, ClosingTheCloudSheetCancelsEachProvidersSignIn) {
    std::vector<CloudProviderKind> cancelled;
    DatabaseListScreenModel::Environment environment;
    environment.showDatabaseUsageStats = [] { return false; };
    environment.cancelCloudProvider = [&](CloudProviderKind kind) { cancelled.push_back(kind); };
    // A second screen on the same list, which hides the fixture's screen inside this test. It gets
    // no queue or scheduler, as the steps below do not wait for any.
    DatabaseListScreenModel screen(*list, environment);
    screen.chooseAddSource(DatabaseListScreenModel::addSources()[3]);
    EXPECT_EQ(screen.activeCloudProvider(), CloudProviderKind::ftp);
    screen.closeCloudSheet();
    // Both kinds are cancelled although only FTP was chosen: closing the sheet does not depend on
    // which provider is active.
    EXPECT_EQ(cancelled, (std::vector<CloudProviderKind>{CloudProviderKind::webDAV, CloudProviderKind::ftp}));
    EXPECT_FALSE(screen.activeCloudProvider());
}

TEST_F(ListScreen, ACloudPickIsListedOnceClosesTheSheetAndOpens) {
    // The account's first value comes back as the row's accountId and the file's first value as
    // its fileId.
    const CloudDatabaseSelection selection{"webdav", {"webdav-1", "alice@dav.example", "webdav"},
                                           {"/Team/db.kdbx", "db.kdbx", "/Team/db.kdbx", false, std::nullopt, 42}};
    screen->chooseAddSource(DatabaseListScreenModel::addSources()[2]);
    screen->finishCloudPick(selection);
    settle();
    ASSERT_EQ(list->databases().size(), 1u);
    const auto& row = list->databases()[0];
    ASSERT_TRUE(row.source.cloud);
    EXPECT_EQ(row.source.cloud->accountId, "webdav-1");
    EXPECT_EQ(row.source.cloud->fileId, "/Team/db.kdbx");
    EXPECT_FALSE(screen->activeCloudProvider());
    EXPECT_EQ(selected, std::vector<Uuid>{row.id});
    // The same file again keeps its row and opens it.
    screen->chooseAddSource(DatabaseListScreenModel::addSources()[2]);
    screen->finishCloudPick(selection);
    settle();
    EXPECT_EQ(list->databases().size(), 1u);
    EXPECT_EQ(selected, (std::vector<Uuid>{row.id, row.id}));
}

TEST_F(ListScreen, ACloudFailureIsShownInTheSelectionAlert) {
    screen->chooseAddSource(DatabaseListScreenModel::addSources()[3]);
    screen->reportCloudFailure(CloudProviderKind::ftp, "Reconnect by adding the FTP server again.");
    ASSERT_TRUE(screen->selectionAlert());
    EXPECT_EQ(screen->selectionAlert()->title, "Couldn\u2019t Open FTP");
    EXPECT_EQ(screen->selectionAlert()->message, "Reconnect by adding the FTP server again.");
    // Reporting a failure leaves the provider active, whereas a finished pick clears it.
    EXPECT_EQ(screen->activeCloudProvider(), CloudProviderKind::ftp);
    // A name the list refuses is reported too, and nothing is listed.
    screen->finishCloudPick({"ftp", {"ftp-1", "bob@nas", "ftp"}, {"/x", "\xff.kdbx", "/x", false, std::nullopt, std::nullopt}});
    EXPECT_EQ(screen->selectionAlert()->title, "Couldn\u2019t Open FTP");
    EXPECT_TRUE(list->databases().empty());
}

TEST_F(ListScreen, MenuItemsFollowKeyFileQueuedUploadsAndReadOnly) {
    auto plain = addFile("Plain.kdbx");
    auto keyed = addFile("Keyed.kdbx");
    keyed.keyFileFilename = "keyed.key";
    DatabaseListStore::update(keyed);
    auto queued = addFile("Queued.kdbx");
    // The flag marks the queued upload as conflicted. The menus below show the difference: false
    // offers only the push, true adds merge and discard.
    enqueueMarker(queued.id, false);
    auto conflicted = addFile("Conflicted.kdbx");
    enqueueMarker(conflicted.id, true);
    // The files, the key file and the markers were written past the list view model, so it has to
    // read them again before the menus are asked for.
    list->reload();
    settle();
    // Every row's menu ends with these four items. with() takes its head by value and appends
    // them, so each expectation spells out only the part that differs.
    const std::vector<std::string> tail = {"Read-only", "Export Copy\u2026", "Database Details", "Remove"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_EQ(titles(plain), with({"Rename", "Set Key File", "Quick Launch"}));
    EXPECT_EQ(titles(keyed), with({"Rename", "Change Key File", "Clear Key File", "Quick Launch"}));
    EXPECT_EQ(titles(queued), with({"Rename", "Set Key File", "Quick Launch", "Push pending changes"}));
    EXPECT_EQ(titles(conflicted), with({"Rename", "Set Key File", "Quick Launch", "Push pending changes",
                                        "Merge pending upload\u2026", "Discard pending upload"}));
    list->setReadOnly(conflicted.id, true);
    settle();
    // `conflicted` is a copy made before the list was switched to read-only, yet the menu already
    // reflects the change. The screen therefore looks up the current row and does not trust the
    // flags of the reference it is handed. Merging disappears, while pushing and discarding stay.
    EXPECT_EQ(titles(conflicted), with({"Rename", "Set Key File", "Quick Launch", "Push pending changes",
                                        "Discard pending upload"}));
    // The head above has five items, at 0 to 4, so the first of the shared four, Read-only, is at
    // 5.
    auto readOnly = screen->menuItems(conflicted)[5];
    EXPECT_EQ(readOnly.identifier, "database-row.read-only-toggle");
    EXPECT_TRUE(readOnly.isToggle && readOnly.isChecked);
}

TEST_F(ListScreen, ImportAddsADatabaseAtTheEndAndOpensIt) {
    auto first = addFile("First.kdbx");
    // The extension is .bak but the bytes are those of a KDBX file, and the import accepts it.
    writeFile(userFiles / "Second.bak", kdbxBytes());
    pick(userFiles / "Second.bak");
    auto listed = DatabaseListStore::load();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, first.id);
    EXPECT_EQ(listed[1].filename, "Second.bak");
    EXPECT_EQ(selected, std::vector<Uuid>{listed[1].id});
    // The view model and the store must agree on the whole list, order included, not just on the
    // new row.
    EXPECT_EQ(list->databases(), listed);
    EXPECT_FALSE(screen->selectionAlert());
    EXPECT_FALSE(screen->pickerState().isPresented);
}

TEST_F(ListScreen, RefusedImportsStoreNothingAndSayWhy) {
    auto listed = addFile("Home.kdbx");
    writeFile(userFiles / "notes.txt", "plain text");
    // The link leads to a file already listed, so it has to be recognised as "Home" and not listed
    // a second time under its own name.
    fs::create_symlink(userFiles / "Home.kdbx", userFiles / "Link.kdbx");
    // A pipe with no writer would hold up a plain blocking read for good, so the import has to
    // refuse it without waiting for data.
    ASSERT_EQ(::mkfifo((userFiles / "Pipe.kdbx").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* title;
        std::string message;  // empty: any message
    } cases[] = {
        {"notes.txt", "Invalid File", "Please select a KeePass .kdbx database."},
        {"Home.kdbx", "Couldn\u2019t Open File", "\u201CHome\u201D is already in your database list."},
        {"Link.kdbx", "Couldn\u2019t Open File", "\u201CHome\u201D is already in your database list."},
        {"Pipe.kdbx", "Couldn\u2019t Open File", ""},
        {"Missing.kdbx", "Couldn\u2019t Open File", ""},
    };
    // The whole list is compared after each refusal, which also catches a refusal that alters the
    // existing entry.
    const auto before = DatabaseListStore::load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one screen. Each pick begins with "Files", which clears the earlier
        // alert, as the check after the loop shows, so the alert seen here belongs to this case.
        pick(userFiles / c.name);
        ASSERT_TRUE(screen->selectionAlert());
        EXPECT_EQ(screen->selectionAlert()->title, c.title);
        if (!c.message.empty()) {
            EXPECT_EQ(screen->selectionAlert()->message, c.message);
        }
        EXPECT_EQ(DatabaseListStore::load(), before);
        EXPECT_TRUE(selected.empty());
    }
    // "Files" starts afresh.
    screen->chooseAddSource(DatabaseListScreenModel::addSources().front());
    EXPECT_FALSE(screen->selectionAlert());
}

TEST_F(ListScreen, AnImportThatDoesNotAnswerTimesOutWithoutTheMainThreadWaiting) {
    writeFile(userFiles / "Slow.kdbx", kdbxBytes());
    screen->chooseAddSource(DatabaseListScreenModel::addSources().front());
    // Called directly and not through pick(), whose settle() would run the import at once. The
    // import now sits on the manual workers.
    screen->finishPick(userFiles / "Slow.kdbx");
    EXPECT_TRUE(screen->isImporting());
    EXPECT_TRUE(DatabaseListStore::load().empty()) << "nothing read on the main thread";
    // Moving the clock by 10 is enough to reach the limit. Only the main queue runs afterwards, so
    // the import is still waiting on the workers when the alert appears.
    scheduler.advance(10);
    mainQueue.runUntilIdle();
    EXPECT_FALSE(screen->isImporting());
    ASSERT_TRUE(screen->selectionAlert());
    EXPECT_EQ(screen->selectionAlert()->title, "Couldn\u2019t Open File");
    // The late answer is dropped.
    settle();
    EXPECT_TRUE(selected.empty());
}

// A file picked while another program holds the list: the file answered in time, so the
// alert is the list's own, however long the list kept the add waiting.
TEST_F(ListScreen, AFileAddedWhileTheListIsBusySaysTheListIsBusy) {
    writeFile(userFiles / "Real.kdbx", kdbxBytes());
    DatabaseListScreenModel::Environment screenEnvironment;
    screenEnvironment.mainQueue = &mainQueue;
    screenEnvironment.scheduler = &scheduler;
    screenEnvironment.showDatabaseUsageStats = [] { return false; };
    screenEnvironment.startImport = [this](Task task) { workers.submit(std::move(task)); };
    screenEnvironment.addDatabase = [this](const fs::path& path) {
        // In the test above an advance of 10 already ends an import that has not answered. Here 11
        // pass inside the add itself, so if the limit still applied at this stage, the alert would
        // blame the file and not the list.
        scheduler.advance(11);  // the list's lock holds the add past the file's limit
        return DatabaseListStore::add(path);
    };
    // Replaces the fixture's screen and sets no onSelectDatabase, so this test looks at the list
    // and not at `selected`.
    screen = std::make_unique<DatabaseListScreenModel>(*list, screenEnvironment);
    // With a limit of zero the store gives up on the held lock at once, so the test does not
    // really wait. Both objects last until the end of the test, which keeps the list locked
    // throughout the import.
    StoreWaitLimit noWait(std::chrono::milliseconds(0));
    LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
    screen->chooseAddSource(DatabaseListScreenModel::addSources().front());
    screen->finishPick(userFiles / "Real.kdbx");
    EXPECT_TRUE(screen->isImporting());
    settle();
    EXPECT_FALSE(screen->isImporting());
    ASSERT_TRUE(screen->selectionAlert());
    EXPECT_NE(screen->selectionAlert()->message.find("The database list is busy"), std::string::npos)
        << screen->selectionAlert()->message;
    EXPECT_TRUE(list->databases().empty());
}

TEST_F(ListScreen, CancelledPicksShowNothingAndLeaveNoStaleTarget) {
    auto home = addFile("Home.kdbx");
    list->reload();
    settle();
    screen->perform(Action::setKeyFile, home);
    // Key files may have any name, so one filter is offered. After the cancel there are two again,
    // which shows that the key-file target is gone. If it stayed, the next file picked as a
    // database could be taken for Home's key file.
    EXPECT_EQ(screen->pickerFilters(), std::vector<std::string>{"All files (*)"});
    screen->finishPick(std::nullopt);
    EXPECT_EQ(screen->pickerState(), DatabaseListScreenModel::PickerPresentationState{});
    EXPECT_FALSE(screen->selectionAlert());
    EXPECT_EQ(screen->pickerFilters().size(), 2u);
}

TEST_F(ListScreen, KeyFileChoiceAndClearFromTheMenu) {
    auto home = addFile("Home.kdbx");
    writeFile(userFiles / "keyfile", "k");
    list->reload();
    settle();
    // The details sheet is opened first, so that the key-file changes below have an open sheet to
    // update.
    screen->perform(Action::details, home);
    screen->perform(Action::setKeyFile, home);
    screen->finishPick(userFiles / "keyfile");
    // There is no settle() after the pick: unlike an import, a key-file change is done when
    // finishPick returns.
    ASSERT_TRUE(screen->detailsReference());
    EXPECT_EQ(screen->detailsReference()->keyFileFilename, "keyfile") << "the open details sheet follows";
    // Index 1 is the key-file item, right behind Rename. The row is fetched again because `home`
    // is a copy from before the change.
    EXPECT_EQ(titles(*list->reference(home.id))[1], "Change Key File");
    // A key file that vanished before the bookmark: the alert, and the old key file stays.
    screen->perform(Action::changeKeyFile, *list->reference(home.id));
    // This file was never created, so the change has to fail and leave the stored name alone.
    screen->finishPick(userFiles / "gone");
    ASSERT_TRUE(screen->selectionAlert());
    EXPECT_EQ(list->reference(home.id)->keyFileFilename, "keyfile");
    screen->perform(Action::clearKeyFile, *list->reference(home.id));
    EXPECT_FALSE(list->reference(home.id)->keyFileFilename);
    EXPECT_FALSE(screen->detailsReference()->keyFileFilename);
}

// A key file or a name the list file cannot take as text: the list keeps what it held and
// says so in the selection alert.
TEST_F(ListScreen, ChangesTheListCannotSaveRaiseTheAlert) {
    auto home = addFile("Home.kdbx");
    // The byte FF never occurs in valid UTF-8, so the list cannot store it as text, even though
    // the file system accepts it in a file name.
    const std::string notText = "key\xFF";
    writeFile(userFiles / notText, "k");
    list->reload();
    settle();
    // Title and message are compared together, and both failures below must give this same alert.
    const DocumentPickerService::SelectionAlert notSaved{DatabaseListScreenModel::couldNotSaveTitle,
                                                         DatabaseListStore::ListSaveError().what()};
    EXPECT_STREQ(DatabaseListScreenModel::couldNotSaveTitle, "Couldn\u2019t Save Change");

    screen->perform(Action::setKeyFile, home);
    screen->finishPick(userFiles / notText);
    EXPECT_EQ(screen->selectionAlert(), notSaved);
    EXPECT_FALSE(list->reference(home.id)->keyFileFilename);
    // Without this, the rename check below could pass on the alert left over from the key file,
    // since the two are equal.
    screen->dismissSelectionAlert();

    screen->perform(Action::rename, home);
    screen->setRenameText("Fam\xFFily");
    screen->saveRename();
    settle();
    EXPECT_EQ(screen->selectionAlert(), notSaved);
    EXPECT_FALSE(list->reference(home.id)->nickname);
    screen->dismissSelectionAlert();
    // The name is offered again as typed.
    EXPECT_EQ(screen->renameText(), "Fam\xFFily");
    // A refused rename stays open with its target, while a saved one clears it. That is why the
    // test ends it with cancelRename().
    ASSERT_TRUE(screen->renameTarget());
    screen->cancelRename();

    // Saved again: no alert.
    writeFile(userFiles / "keyfile", "k");
    screen->perform(Action::setKeyFile, home);
    screen->finishPick(userFiles / "keyfile");
    EXPECT_FALSE(screen->selectionAlert());
    EXPECT_EQ(list->reference(home.id)->keyFileFilename, "keyfile");
}

TEST_F(ListScreen, RenameTrimsClearsAndCancels) {
    auto home = addFile("Home.kdbx");
    list->reload();
    settle();
    screen->perform(Action::rename, home);
    EXPECT_EQ(screen->renameMessage(), "Use a custom name for Home.kdbx.");
    // The outer spaces are cut before saving, so "  Family  " is stored as "Family".
    screen->setRenameText("  Family  ");
    screen->saveRename();
    settle();
    EXPECT_EQ(list->reference(home.id)->nickname, "Family");
    EXPECT_FALSE(screen->renameTarget());
    screen->perform(Action::rename, *list->reference(home.id));
    EXPECT_EQ(screen->renameText(), "Family");
    screen->setRenameText("Abandoned");
    screen->cancelRename();
    EXPECT_EQ(list->reference(home.id)->nickname, "Family");
    screen->perform(Action::rename, *list->reference(home.id));
    // The abandoned text is not remembered: each rename starts from the nickname in the list.
    EXPECT_EQ(screen->renameText(), "Family");
    // Trimming leaves nothing of this text, and an empty name removes the nickname instead of
    // storing an empty one.
    screen->setRenameText(" \n ");
    screen->saveRename();
    settle();
    EXPECT_FALSE(list->reference(home.id)->nickname);
}

TEST_F(ListScreen, RemovalNamesTheQueuedChangesItDiscards) {
    auto home = addFile("Home.kdbx");
    auto queued = addFile("Queued.kdbx");
    // One ordinary and one conflicted marker: the message counts both, which gives the 2 in the
    // text below.
    enqueueMarker(queued.id, false);
    enqueueMarker(queued.id, true);
    list->reload();
    settle();
    // No biometric key is ever saved on this desktop: the message promises none.
    EXPECT_EQ(screen->removalMessage(home), "\u201CHome\u201D will be removed from Calvento, including its cached copy.");
    EXPECT_EQ(screen->removalMessage(queued),
              "\u201CQueued\u201D will be removed from Calvento, including its cached copy. "
              "Its 2 pending AutoFill changes have not been saved to the database and will be discarded.");
    // Asking for removal only records the target. After the cancel both databases must still be in
    // the store.
    screen->requestRemoval(queued);
    screen->cancelRemoval();
    EXPECT_EQ(DatabaseListStore::load().size(), 2u);
    // The menu's Remove also stops at the question, and the row goes only with confirmRemoval().
    screen->perform(Action::remove, queued);
    EXPECT_EQ(screen->pendingRemoval()->id, queued.id);
    screen->confirmRemoval();
    settle();
    EXPECT_FALSE(screen->pendingRemoval());
    EXPECT_EQ(list->databases().size(), 1u);
    // The queued uploads go together with the row, so no marker is left for a database that is no
    // longer listed.
    EXPECT_TRUE(PendingUploadQueue::markers(queued.id).empty());
}

TEST_F(ListScreen, ConflictAlertButtonsAndTheirDelayedHandOvers) {
    auto home = addFile("Home.kdbx");
    list->reload();
    settle();
    // The second argument decides whether merging is on offer: false gives four buttons, true
    // leaves out Merge.
    list->setPendingUploadAlert(PendingUploadAlert::conflict(home.id, false));
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& b : screen->pendingUploadAlertButtons()) out.push_back(b.title);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"Merge\u2026", "Export Copy\u2026", "Discard Pending Upload\u2026", "Cancel"}));
    list->setPendingUploadAlert(PendingUploadAlert::conflict(home.id, true));
    EXPECT_EQ(ids(), (std::vector<std::string>{"Export Copy\u2026", "Discard Pending Upload\u2026", "Cancel"}));
    // A random id matches no row, so there is nothing to merge, export or discard, and OK is all
    // that remains.
    list->setPendingUploadAlert(PendingUploadAlert::conflict(Uuid::random(), false));
    EXPECT_EQ(ids(), std::vector<std::string>{"OK"}) << "a database no longer listed";

    list->setPendingUploadAlert(PendingUploadAlert::conflict(home.id, false));
    screen->choosePendingUploadAlertButton(Button::Action::discard);
    // The alert closes at once, but the discard question is not there yet. It appears only after
    // the scheduler has moved on by 0.5.
    EXPECT_FALSE(list->pendingUploadAlert());
    EXPECT_FALSE(screen->pendingUploadDiscardTarget());
    scheduler.advance(0.5);
    ASSERT_TRUE(screen->pendingUploadDiscardTarget()) << "the confirmation, never the discard itself";

    // Choosing a button used up the previous alert, so the second hand-over needs a new one.
    list->setPendingUploadAlert(PendingUploadAlert::conflict(home.id, false));
    screen->choosePendingUploadAlertButton(Button::Action::exportCopy);
    scheduler.advance(0.5);
    ASSERT_TRUE(screen->exportRequest());
    EXPECT_EQ(screen->exportRequest()->kind, DatabaseListScreenModel::ExportRequest::Kind::conflictedPendingUpload);
}

TEST_F(ListScreen, MergeRequestsOpenOnlyTheLatestOnceAfterTheDelay) {
    auto a = addFile("A.kdbx");
    auto b = addFile("B.kdbx");
    list->reload();
    settle();
    list->setMergeOpenRequest(a);
    // The request for B comes 0.2 after the one for A, before A has opened. The later advance of 1
    // brings the total to 1.2, enough for both delays to run out, yet only B may open, and only
    // once. The request is cleared afterwards so that it cannot open again.
    scheduler.advance(0.2);
    list->setMergeOpenRequest(b);
    EXPECT_TRUE(selected.empty());
    scheduler.advance(1);
    EXPECT_EQ(selected, std::vector<Uuid>{b.id});
    EXPECT_FALSE(list->mergeOpenRequest());
}

TEST_F(ListScreen, TheNewDatabaseCommandOpensTheCreationSheetEvenWhenEmpty) {
    EXPECT_TRUE(screen->isEmpty());
    EXPECT_FALSE(screen->isDatabaseCreationPresented());
    // The sheet is presented as soon as the request is made, without settle().
    list->requestNewDatabase();
    EXPECT_TRUE(screen->isDatabaseCreationPresented());
    screen->closeCreationSheet();
    // The same request after closing must open the sheet again, so it has to count as a new event
    // and not as an unchanged state.
    list->requestNewDatabase();
    EXPECT_TRUE(screen->isDatabaseCreationPresented());
}

}  // namespace
}  // namespace tessaly::testing
