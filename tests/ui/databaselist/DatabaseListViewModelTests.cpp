/*
 * Checks the list's view model against the real list store on disk, replacing single calls through
 * its Environment where a test needs a count or a failure. The usual path is to add files, build a
 * model, let settle() run its first probes, make a change, and compare the model's published list
 * with what DatabaseListStore::load() returns. Work for the workers stays in the manual pool until
 * settle(), so a check placed before settle() shows what the call did on its own thread. The last
 * tests feed drain outcomes to the model and look at the callbacks and the alert that result.
 */
#include <gtest/gtest.h>

#include "DatabaseListTestSupport.hpp"
#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly::testing {
namespace {

using ListModel = DatabaseListTest;

// Reads the list file anew on each call and returns a reference into one static list. The next
// call replaces that list, so use the result within the expression or copy it with auto, as the
// tests below do.
const DatabaseReference& stored(const Uuid& id) {
    static DatabaseListStore::List list;
    list = DatabaseListStore::load();
    for (const auto& r : list)
        if (r.id == id) return r;
    // A missing record throws instead of returning an empty one, so a check on a field cannot pass
    // by accident.
    throw std::runtime_error("not stored");
}

// The list holds one real database, so the id is refused because it is unknown and not because the
// list is empty.
TEST_F(ListModel, SettersOnAnUnknownIdWriteNothingAndDoNotReload) {
    addFile("Home.kdbx");
    int loads = 0;
    int writes = 0;
    auto environment = this->environment();
    environment.load = [&] {
        ++loads;
        return DatabaseListStore::load();
    };
    environment.modifyStored = [&](const Uuid& id, const std::function<void(DatabaseReference&)>& change) {
        ++writes;
        DatabaseListViewModel::Environment::defaultModifyStored(id, change);
    };
    DatabaseListViewModel list(environment);
    settle();
    // Building the model loads the list, so the count starts again here and covers the setters
    // alone.
    loads = 0;
    const Uuid unknown = Uuid::random();
    list.setNickname(unknown, "Name");
    list.setReadOnly(unknown, true);
    list.updateReference(unknown, [](DatabaseReference& r) { r.isReadOnly = true; });
    // This setter takes a whole reference, so one is made on the spot with nothing but the unknown
    // id filled in.
    list.setQuickLaunch([&] {
        DatabaseReference r;
        r.id = unknown;
        return r;
    }());
    settle();
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(loads, 0);
}

TEST_F(ListModel, QuickLaunchMarksAtMostOneDatabase) {
    auto a = addFile("A.kdbx");
    auto b = addFile("B.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    // Marking A and then B moves the mark: after the first call A has it, after the second only B.
    list.setQuickLaunch(a);
    list.setQuickLaunch(b);
    EXPECT_FALSE(stored(a.id).isQuickLaunch);
    EXPECT_TRUE(stored(b.id).isQuickLaunch);
    // The same database a second time switches the mark off. It goes from B to nobody and does not
    // fall back to A.
    list.setQuickLaunch(b);
    EXPECT_FALSE(stored(b.id).isQuickLaunch);
    EXPECT_FALSE(stored(a.id).isQuickLaunch);
    EXPECT_EQ(list.databases(), DatabaseListStore::load()) << "published as stored";
}

TEST_F(ListModel, SettersChangeOnlyTheirFieldOfTheStoredRecord) {
    auto home = addFile("Home.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    // Stored after the list was published: an open recorded by the session, a cloud
    // revision, a renewed bookmark. Writing the published copy back would undo them.
    DatabaseListStore::recordOpened(home.id, Date{123456.0});
    // A copy of the stored record, changed and written directly to the store, so the model hears
    // nothing of it.
    auto renewed = stored(home.id);
    renewed.keyFileFilename = "renewed.key";
    DatabaseListStore::update(renewed);
    // The published copy must still be the old one here. Had the model reloaded, the checks below
    // would pass even for a setter that writes its whole copy back.
    ASSERT_FALSE(list.databases().front().lastOpenedAt);

    list.setReadOnly(home.id, true);
    list.setNickname(home.id, "  Family  ");
    settle();
    auto after = stored(home.id);
    EXPECT_TRUE(after.isReadOnly);
    EXPECT_TRUE(after.nickname);
    // Neither setter touched these two fields, so they must hold what the store was given behind
    // the model's back.
    EXPECT_EQ(after.lastOpenedAt, Date{123456.0});
    EXPECT_EQ(after.keyFileFilename, "renewed.key");
}

TEST_F(ListModel, AFailingMutationStoresNothingAndRethrows) {
    auto home = addFile("Home.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    // Attached after settle(), so announcements from the first load are not counted.
    PropertyCounter databases(list.registrar, "databases");
    const auto before = DatabaseListStore::load();
    // The key file was never created, so setKeyFile throws inside the change itself. Such an error
    // goes back to the caller, while a list that cannot be saved is counted in saveFailureID, as
    // the next test shows.
    EXPECT_THROW(list.updateReference(home.id,
                                      [&](DatabaseReference& r) {
                                          DatabaseListViewModel::setKeyFile(r, userFiles / "missing.key");
                                      }),
                 storage::BookmarkError);
    EXPECT_EQ(DatabaseListStore::load(), before);
    // The published list is not even announced again, since nothing about it changed.
    EXPECT_EQ(databases.count, 0);
}

// A change the list file cannot take keeps the stored list and is counted with its text,
// for the screen to show; a list that is written again counts nothing.
TEST_F(ListModel, ChangesThatCannotBeSavedAreReported) {
    auto a = addFile("A.kdbx");
    auto b = addFile("B.kdbx");
    auto environment = this->environment();
    // The hooks below capture this flag by reference, so one model can go from working to failing
    // and back without being rebuilt.
    bool failing = false;
    environment.modifyStored = [&](const Uuid& id, const std::function<void(DatabaseReference&)>& change) {
        if (failing) throw DatabaseListStore::ListSaveError();
        DatabaseListViewModel::Environment::defaultModifyStored(id, change);
    };
    environment.move = [&](const std::vector<Uuid>& ids, const std::optional<Uuid>& before) {
        if (failing) throw DatabaseListStore::ListSaveError();
        DatabaseListViewModel::Environment::defaultMove(ids, before);
    };
    environment.setAutoFillEnabled = [&](const Uuid&, bool) {
        if (failing) throw DatabaseListStore::ListSaveError();
    };
    // Removal reports failure by returning false, where the other hooks throw. While failing is
    // set the store is not called at all, so the row stays in the file.
    environment.remove = [&](const Uuid& id, const std::function<void(DatabaseListStore::Work)>& run) {
        return !failing && DatabaseListStore::remove(id, run);
    };
    DatabaseListViewModel list(environment);
    settle();
    // Counts announcements over the whole test, beside saveFailureID, which is compared change by
    // change.
    PropertyCounter failures(list.registrar, "saveFailureID");
    const std::string text = DatabaseListStore::ListSaveError().what();

    // A name the list cannot write as text fails in the real store.
    list.setNickname(a.id, std::string("Fam\xFFily"));
    settle();
    // The hooks still pass through at this point. The byte 0xFF cannot occur in UTF-8 text, so the
    // real store refuses the name, and this is failure number one.
    EXPECT_EQ(list.saveFailureID(), 1);
    EXPECT_EQ(list.saveFailureMessage(), text);
    EXPECT_FALSE(stored(a.id).nickname);

    failing = true;
    // One entry for each way the model can change the stored list. They run in turn on the same
    // model, so a failed change must leave nothing behind for the next.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"nickname", [&] { list.setNickname(a.id, "Family"); }},
        {"read-only", [&] { list.setReadOnly(a.id, true); }},
        {"key file", [&] { list.updateReference(a.id, [](DatabaseReference& r) { r.keyFileFilename = "k"; }); }},
        {"quick launch", [&] { list.setQuickLaunch(a); }},
        {"AutoFill", [&] { list.setAutoFillEnabled(false, a.id); }},
        {"move", [&] { list.move({b.id}, a.id); }},
        {"remove", [&] { list.remove(a.id); }},
    };
    const auto before = DatabaseListStore::load();
    for (const auto& [name, change] : changes) {
        // Read before each change, so every entry has to add exactly one failure: none swallowed
        // and none reported twice.
        const auto id = list.saveFailureID();
        change();
        settle();
        EXPECT_EQ(list.saveFailureID(), id + 1) << name;
        EXPECT_EQ(list.saveFailureMessage(), text) << name;
        EXPECT_EQ(DatabaseListStore::load(), before) << name;
        // The window must show what is stored, so a value that was not saved may not stay in the
        // published list.
        EXPECT_EQ(list.databases(), before) << name;
    }
    // One refused name plus the seven entries of the table.
    EXPECT_EQ(failures.count, 8);

    failing = false;
    list.setNickname(a.id, "Family");
    // The stored order is A, B. Moving B in front of A gives B, A, which the last check reads from
    // the file.
    list.move({b.id}, a.id);
    settle();
    // Changes that succeed announce no failure, so the count stays at eight.
    EXPECT_EQ(failures.count, 8);
    EXPECT_EQ(DatabaseListStore::load().front().id, b.id);
}

// The keyring may take its whole timeout to answer: the row goes at once, the keys go on a
// worker, and a keyring that fails then neither ends the program nor brings the row back.
TEST_F(ListModel, RemovalDeletesTheSavedKeysOnAWorkerAfterTheRowIsGone) {
    auto home = addFile("Home.kdbx");
    auto legacy = stored(home.id);
    // A record with this name has keys under two accounts, one made from its id and one from the
    // old file name. Removal has to ask for both.
    legacy.legacyKeychainFilename = "Home.kdbx";
    DatabaseListStore::update(legacy);
    auto other = addFile("Other.kdbx");
    std::vector<std::string> deleted;
    bool keyringFails = false;
    DatabaseListStore::environment().deleteKeychainItem = [&](const std::string& account) {
        // Recorded before the throw, so a request that fails is counted as well.
        deleted.push_back(account);
        if (keyringFails) throw std::runtime_error("no keyring daemon");
    };
    DatabaseListViewModel list(environment());
    settle();

    list.remove(home.id);
    EXPECT_EQ(list.databases().size(), 1u);
    EXPECT_EQ(DatabaseListStore::load().size(), 1u);
    // The row is gone from the model and the file, but the deletion still waits in the manual pool
    // because settle() has not run.
    EXPECT_TRUE(deleted.empty()) << "nothing asked of the keyring on the main thread";
    settle();
    // The account made from the id comes first, then the one from the old file name.
    EXPECT_EQ(deleted, (std::vector<std::string>{KeychainService::compositeKeyAccount(home.id),
                                                 KeychainService::compositeKeyAccount("Home.kdbx")}));

    keyringFails = true;
    list.remove(other.id);
    EXPECT_TRUE(list.databases().empty());
    settle();
    // This record has no old file name, so its removal adds one request to the two above, and that
    // one throws.
    EXPECT_EQ(deleted.size(), 3u);
    // Reads the file again, to show that the row is really gone and not just hidden in the model.
    list.reload();
    settle();
    EXPECT_TRUE(list.databases().empty());
    EXPECT_TRUE(DatabaseListStore::load().empty());
    // A keyring failure is no failure to save the list, so nothing is reported to the screen.
    EXPECT_EQ(list.saveFailureID(), 0);
}

// A list another program keeps locked fails each change after its limit with the reason
// for the screen (never an end of the program, never a second wait for a reload); without
// workers the keyring is still asked only once the list is free.
TEST_F(ListModel, AListThatStaysLockedIsReportedAndTheKeyringWaitsForItsLock) {
    auto home = addFile("Home.kdbx");
    auto other = addFile("Other.kdbx");
    // Holds one entry for each keyring request, telling whether the list's lock was free at that
    // moment.
    std::vector<bool> freeWhenAsked;
    DatabaseListStore::environment().deleteKeychainItem = [&](const std::string&) {
        freeWhenAsked.push_back(listLockIsFree());
    };
    auto environment = this->environment();
    int loads = 0;
    environment.load = [&] {
        ++loads;
        return DatabaseListStore::load();
    };
    // Without workers a change is carried out within the call, which is why the loops below can
    // check right after it without settle().
    environment.workers = nullptr;
    DatabaseListViewModel list(environment);
    settle();
    const auto before = list.databases();
    {
        // With no time to wait, each attempt on the held lock fails at once and the test does not
        // stall. The limit and the lock both end with this block.
        StoreWaitLimit noWait(std::chrono::milliseconds(0));
        LockFile otherProgram(listLockPath(), LockFile::Mode::exclusive);
        // The model loaded the list when it was built, so loads are counted from here.
        loads = 0;
        const std::pair<const char*, std::function<void()>> changes[] = {
            {"nickname", [&] { list.setNickname(home.id, "Family"); }},
            {"quick launch", [&] { list.setQuickLaunch(home); }},
            {"AutoFill", [&] { list.setAutoFillEnabled(false, home.id); }},
            {"move", [&] { list.move({other.id}, home.id); }},
            {"remove", [&] { list.remove(home.id); }},
        };
        for (const auto& [name, change] : changes) {
            const auto id = list.saveFailureID();
            change();
            EXPECT_EQ(list.saveFailureID(), id + 1) << name;
            EXPECT_NE(list.saveFailureMessage().find("The database list is busy"), std::string::npos) << name;
            // Nothing was stored, so the published list must be the one from before the lock was
            // taken.
            EXPECT_EQ(list.databases(), before) << name;
        }
        EXPECT_EQ(loads, 0) << "no reload waits for the same lock again";
        // Reads keep what is shown: the screen appearing, a refresh, the launch's Quick Launch
        // and a list made meanwhile.
        const std::pair<const char*, std::function<void()>> reads[] = {
            {"reload", [&] { list.reload(); }},
            {"refresh", [&] { list.refreshStaleBookmarks(); }},
            {"Quick Launch", [&] { EXPECT_FALSE(list.quickLaunchReference()); }},
            {"new list", [&] { EXPECT_TRUE(DatabaseListViewModel(environment).databases().empty()); }},
        };
        // Reads that meet the lock are not reported as failed saves, so this number has to be the
        // same after all of them.
        const auto failures = list.saveFailureID();
        for (const auto& [name, read] : reads) {
            EXPECT_NO_THROW(read()) << name;
            EXPECT_EQ(list.databases(), before) << name;
        }
        EXPECT_EQ(list.saveFailureID(), failures);
    }
    // The removal in the table failed on the lock, so no key was asked for. Deleting the key of a
    // row that stays would cost the user a saved key.
    EXPECT_TRUE(freeWhenAsked.empty());
    EXPECT_EQ(DatabaseListStore::load(), before);

    list.remove(home.id);
    EXPECT_EQ(list.databases().size(), 1u);
    // Exactly one request, made with the lock free. A false here would mean that removal still
    // held the list's own lock while it waited for the keyring.
    EXPECT_EQ(freeWhenAsked, (std::vector<bool>{true}));
}

TEST_F(ListModel, KeyFileIsRememberedByNameAndForgottenWhole) {
    auto home = addFile("Home.kdbx");
    // The file lies in a subfolder and has no extension, so the check below shows that just the
    // last part of the path is remembered as its name.
    writeFile(userFiles / "keys" / "secret", "key material");
    DatabaseListViewModel list(environment());
    settle();
    list.updateReference(home.id, [&](DatabaseReference& r) { DatabaseListViewModel::setKeyFile(r, userFiles / "keys" / "secret"); });
    EXPECT_EQ(stored(home.id).keyFileFilename, "secret");
    EXPECT_TRUE(stored(home.id).keyFileBookmarkData);
    // Passing no path clears the name and the bookmark together. A bookmark left without its name
    // would still lead to the old key file.
    list.updateReference(home.id, [](DatabaseReference& r) { DatabaseListViewModel::setKeyFile(r, std::nullopt); });
    EXPECT_FALSE(stored(home.id).keyFileFilename);
    EXPECT_FALSE(stored(home.id).keyFileBookmarkData);
    EXPECT_EQ(list.databases().front().keyFileFilename, std::nullopt);
}

TEST_F(ListModel, AutoFillSwitchAlwaysWritesAndCallsTheHandlerOnlyWhenTurningOn) {
    auto home = addFile("Home.kdbx");
    std::vector<std::pair<Uuid, bool>> writes;
    auto environment = this->environment();
    // Notes the call and passes it on to the real store, so the published list changes as it would
    // in use.
    environment.setAutoFillEnabled = [&](const Uuid& id, bool flag) {
        writes.emplace_back(id, flag);
        DatabaseListStore::setAutoFillEnabled(id, flag);
    };
    DatabaseListViewModel list(environment);
    settle();
    std::vector<Uuid> refreshed;
    list.autoFillEnabledRefreshHandler = [&](const Uuid& id) {
        // The row was switched off just before, so a handler that ran ahead of the reload would
        // still see false here.
        EXPECT_FALSE(list.databases().front().autoFillEnabled == false) << "called after the reload";
        refreshed.push_back(id);
    };
    list.setAutoFillEnabled(false, home.id);
    // Switching off calls no handler.
    EXPECT_TRUE(refreshed.empty());
    EXPECT_FALSE(list.databases().front().autoFillEnabled);
    list.setAutoFillEnabled(true, home.id);
    const Uuid unknown = Uuid::random();
    list.setAutoFillEnabled(true, unknown);
    // Two calls switched on, one for the known id and one for the unknown, and both reach the
    // handler in that order.
    EXPECT_EQ(refreshed, (std::vector<Uuid>{home.id, unknown}));
    EXPECT_EQ(writes.size(), 3u) << "an unknown id is handed to the registry too";
}

TEST_F(ListModel, ReorderMovesByIdentityWhenTheListChangedMeanwhile) {
    auto a = addFile("A.kdbx");
    auto b = addFile("B.kdbx");
    auto c = addFile("C.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    // Another window removed A after this list was published: offsets would now move C.
    DatabaseListStore::remove(a.id);
    // No target means the end of the list. The file holds B, C by now, so moving B gives C, B.
    list.move({b.id}, std::nullopt);
    auto order = DatabaseListStore::load();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0].id, c.id);
    EXPECT_EQ(order[1].id, b.id);
    // Now B goes in front of C, and the order is B, C again.
    list.move({b.id}, c.id);
    EXPECT_EQ(DatabaseListStore::load().front().id, b.id);
    // The model still listed A before the first move. After a move it shows the stored list, so A
    // has gone from it too.
    EXPECT_EQ(list.databases(), DatabaseListStore::load());
}

TEST_F(ListModel, LastOpenedIsRelativeAndOnlyWithUsageStatistics) {
    auto home = addFile("Home.kdbx");
    DatabaseListViewModel list(environment());
    EXPECT_EQ(list.lastOpenedDescription(home, true), std::nullopt) << "never opened";
    // This is 7205 seconds ago. The five seconds beyond two hours do not show in the text.
    home.lastOpenedAt = clock.now().advanced(-(2 * 3600 + 5));
    EXPECT_EQ(list.lastOpenedDescription(home, false), std::nullopt);
    EXPECT_EQ(list.lastOpenedDescription(home, true), "Last opened 2 hours ago");
    home.lastOpenedAt = clock.now().advanced(3 * 86400);  // a clock that was set back
    auto future = list.lastOpenedDescription(home, true);
    ASSERT_TRUE(future);
    // The opening lies three days ahead of the clock. Some text must still come back, but none
    // that speaks of the future, such as "in 3 days".
    EXPECT_EQ(future->find("in "), std::string::npos) << *future;
}

TEST_F(ListModel, AutoFillTipNeedsAListAKnownOffStateAndNoDismissal) {
    // Captured by reference, so the test changes the answer between refreshes. No value stands for
    // a state that could not be found out.
    std::optional<bool> provider;
    int probes = 0;
    auto environment = this->environment();
    environment.autoFillProviderEnabled = [&] {
        ++probes;
        return provider;
    };
    auto refresh = [&](DatabaseListViewModel& list) {
        list.refreshAutoFillProviderState();
        settle();
    };
    {
        DatabaseListViewModel list(environment);
        refresh(list);
        // The provider is known to be off here, so the empty list is the one reason left for
        // showing no tip.
        provider = false;
        refresh(list);
        EXPECT_FALSE(list.shouldShowAutoFillTip()) << "empty list";
    }
    addFile("Home.kdbx");
    provider.reset();
    DatabaseListViewModel list(environment);
    refresh(list);
    EXPECT_FALSE(list.shouldShowAutoFillTip()) << "unknown state";
    provider = false;
    // The check reads files: it runs on a worker, and its answer arrives on the main queue.
    probes = 0;
    list.refreshAutoFillProviderState();
    // Nothing has been asked yet: the check only waits in the pool, and the state stays unknown
    // until settle().
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(list.isAutoFillProviderEnabled(), std::nullopt);
    settle();
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(list.shouldShowAutoFillTip());
    provider.reset();
    refresh(list);
    // The last answer had no value. The model keeps the earlier one, so the tip does not vanish
    // because one check failed.
    EXPECT_EQ(list.isAutoFillProviderEnabled(), false) << "never unknown again";
    list.dismissAutoFillTip();
    EXPECT_FALSE(list.shouldShowAutoFillTip());
    // A second model over the same settings store stands in for the next launch, so the dismissal
    // must have been written to the settings and not just kept in the first model.
    DatabaseListViewModel nextLaunch(environment);
    EXPECT_TRUE(nextLaunch.isAutoFillTipDismissed());
}

// Turning on writes into the browsers' folders: on a worker. What failed reaches the caller
// as an alert that says what to do; the state is asked again either way.
TEST_F(ListModel, TurningAutoFillOnRunsOffTheMainThreadAndAFailureBecomesAnAlert) {
    addFile("Home.kdbx");
    std::optional<bool> provider = false;
    std::optional<std::string> refusal;
    int requests = 0;
    auto environment = this->environment();
    environment.autoFillProviderEnabled = [&] { return provider; };
    environment.requestAutoFillProviderOn = [&] {
        // Counts before it may throw, so refused requests are included in the number.
        ++requests;
        if (refusal) throw Error(*refusal);
        provider = true;
        return true;
    };
    DatabaseListViewModel list(environment);
    list.refreshAutoFillProviderState();
    settle();
    ASSERT_TRUE(list.shouldShowAutoFillTip());

    // The cases share one model and one provider state. The one that turns the provider on comes
    // last, since a refused case after it would find the state already on.
    struct Case {
        const char* name;
        std::optional<std::string> refusal;
        std::optional<bool> stateAfter;
    } cases[] = {
        {"no browser", "No Chromium-family browser is set up for this user.", false},
        {"no provider", "Calvento's AutoFill helper, calvento-autofill, was not found.", false},
        {"turned on", std::nullopt, true},
    };
    for (const auto& c : cases) {
        refusal = c.refusal;
        requests = 0;
        // The outer optional tells whether the callback ran, the inner one whether it brought an
        // alert. Success is therefore a value that holds no alert.
        std::optional<std::optional<ui::Alert>> answered;
        list.requestAutoFillEnable([&](std::optional<ui::Alert> alert) { answered = std::move(alert); });
        EXPECT_EQ(requests, 0) << c.name << ": not on the main thread";
        EXPECT_FALSE(answered) << c.name;
        settle();
        EXPECT_EQ(requests, 1) << c.name;
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(list.isAutoFillProviderEnabled(), c.stateAfter) << c.name;
        // The tip is shown as long as the provider is known to be off, so it stays after a refusal
        // and goes once turning on has worked.
        EXPECT_EQ(list.shouldShowAutoFillTip(), c.stateAfter == false) << c.name;
        if (!c.refusal) {
            EXPECT_FALSE(*answered) << c.name;
            continue;
        }
        ASSERT_TRUE(*answered) << c.name;
        EXPECT_EQ((*answered)->title, "Couldn't Turn On AutoFill");
        // The text of the thrown error reaches the user unchanged; only the title is the model's
        // own.
        EXPECT_EQ((*answered)->message, *c.refusal);
        ASSERT_EQ((*answered)->buttons.size(), 1u);
        EXPECT_EQ((*answered)->buttons[0].title, "OK");
    }
    // A list gone before the answer: the answer is dropped.
    std::optional<DatabaseListViewModel> gone(std::in_place, environment);
    bool called = false;
    gone->requestAutoFillEnable([&](std::optional<ui::Alert>) { called = true; });
    gone.reset();
    settle();
    EXPECT_FALSE(called);
}

TEST_F(ListModel, RemovingDeletesTheQueuedChangesAndKeepsTheUsersFile) {
    auto home = addFile("Home.kdbx");
    // Gives removal a queued change to delete. Without it the check for an empty queue would pass
    // whatever removal did.
    enqueueMarker(home.id, false);
    DatabaseListViewModel list(environment());
    settle();
    list.remove(home.id);
    settle();
    EXPECT_TRUE(list.databases().empty());
    EXPECT_TRUE(PendingUploadQueue::markers(home.id).empty());
    EXPECT_TRUE(fs::exists(userFiles / "Home.kdbx"));
    list.remove(home.id);  // removed meanwhile elsewhere: nothing, no failure
    EXPECT_TRUE(list.databases().empty());
}

// MARK: drain outcomes

using DrainOutcome = PendingUploadDrainer::DrainOutcome;
using UserIssue = PendingUploadDrainer::UserIssue;

TEST_F(ListModel, DrainOutcomesBecomeCallbacksAndAtMostOneAlert) {
    auto a = addFile("A.kdbx");
    auto readOnly = addFile("ReadOnly.kdbx");
    // Stored before a model is built, because the conflict alert for this database has to carry
    // the read-only flag.
    readOnly.isReadOnly = true;
    DatabaseListStore::update(readOnly);
    // Fixed ids, because random ones would not settle which comes first. The case below names the
    // high one before the low one and still expects the alert for the low one. Neither is in the
    // list, so the read-only flag is false.
    const Uuid low = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    const Uuid high = *Uuid::parse("F0000000-0000-4000-8000-000000000001");

    struct Case {
        const char* name;
        // Written as four braces: the first holds the drained databases, the second the conflicted
        // ones and the last the issue for the user.
        DrainOutcome outcome;
        // False stands for a drain of everything, which raises no alert: the last case has a
        // conflict and expects the callback alone.
        bool isPush;
        std::optional<Uuid> pushed;
        std::optional<PendingUploadAlert> alert;
    } cases[] = {
        {"push, own conflict", {{}, {a.id}, {}, {}}, true, a.id, PendingUploadAlert::conflict(a.id, false)},
        {"push, read-only conflict", {{}, {readOnly.id}, {}, {}}, true, readOnly.id,
         PendingUploadAlert::conflict(readOnly.id, true)},
        {"push, another database's conflicts: the first by id", {{}, {high, low}, {}, {}}, true, a.id,
         PendingUploadAlert::conflict(low, false)},
        {"push, an issue wins over conflicts",
         {{}, {a.id}, {}, UserIssue{a.id, UserIssue::Kind::notAuthenticated, "Sign in again."}}, true, a.id,
         PendingUploadAlert{a.id, PendingUploadAlert::Kind::notAuthenticated, "Reconnect Cloud Account",
                            "Sign in again.", false}},
        {"push, a message issue", {{}, {}, {}, UserIssue{a.id, UserIssue::Kind::message, "Server said no."}}, true,
         a.id,
         PendingUploadAlert{a.id, PendingUploadAlert::Kind::message, "Couldn't Push Pending Changes",
                            "Server said no.", false}},
        {"drain of all with conflicts", {{}, {a.id}, {}, {}}, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, since an alert stays in the model and would otherwise show up
        // in the next one.
        DatabaseListViewModel list(environment());
        settle();
        std::vector<std::set<Uuid>> drained, conflicted;
        list.onDatabasesDrained = [&](const std::set<Uuid>& ids) { drained.push_back(ids); };
        list.onDatabasesConflicted = [&](const std::set<Uuid>& ids) {
            EXPECT_FALSE(list.pendingUploadAlert()) << "before the alert";
            conflicted.push_back(ids);
        };
        list.handleDrainOutcome(c.outcome, c.isPush, c.pushed);
        EXPECT_EQ(list.pendingUploadAlert(), c.alert);
        // The callback gets all conflicted ids in one call, so even the case with two conflicts
        // counts one, and no conflict means no call.
        EXPECT_EQ(conflicted.size(), c.outcome.conflictDatabaseIDs.empty() ? 0u : 1u);
        // No case names a drained database, so this callback must stay silent.
        EXPECT_TRUE(drained.empty());
    }
}

TEST_F(ListModel, APushWithNothingConflictedKeepsTheAlertAndPublishesOnlyChanges) {
    auto a = addFile("A.kdbx");
    DatabaseListViewModel list(environment());
    settle();
    PropertyCounter alerts(list.registrar, "pendingUploadAlert");
    list.handleDrainOutcome({{}, {a.id}, {}, {}}, true, a.id);
    list.handleDrainOutcome({{}, {a.id}, {}, {}}, true, a.id);
    EXPECT_EQ(alerts.count, 1) << "the same alert again is no change";
    std::set<Uuid> drained;
    list.onDatabasesDrained = [&](const std::set<Uuid>& ids) { drained = ids; };
    // This outcome has a drained database and no conflict. It reaches the drained callback but
    // does not clear the alert from before.
    list.handleDrainOutcome({{a.id}, {}, {}, {}}, true, a.id);
    EXPECT_EQ(drained, std::set<Uuid>{a.id});
    EXPECT_TRUE(list.pendingUploadAlert()) << "kept";
    // The identity joins the database id and the kind of alert, so a different kind for the same
    // database would count as another alert.
    EXPECT_EQ(list.pendingUploadAlert()->identity(), a.id.string() + "-conflict");
}

TEST_F(ListModel, PushGoesThroughTheRealDrainer) {
    auto a = addFile("A.kdbx");
    auto environment = this->environment();
    // The live drainer runs on the fixture's manual queues, so settle() carries its work to the
    // end on this thread.
    environment.drainer = std::make_shared<PendingUploadDrainer>(PendingUploadDrainer::Environment::live(),
                                                                 PendingUploadDrainer::Runtime{mainQueue, workers});
    DatabaseListViewModel list(environment);
    settle();
    bool finished = false;
    int callbacks = 0;
    list.onDatabasesDrained = [&](const std::set<Uuid>&) { ++callbacks; };
    list.onDatabasesConflicted = [&](const std::set<Uuid>&) { ++callbacks; };
    // No marker was queued for this database, so the drain finds nothing to send. The completion
    // must run all the same, or a caller waiting for it would wait forever.
    list.pushPendingChanges(a.id, [&] { finished = true; });
    settle();
    EXPECT_TRUE(finished);
    EXPECT_EQ(callbacks, 0) << "an empty outcome calls neither";
    EXPECT_FALSE(list.pendingUploadAlert());
}

}  // namespace
}  // namespace tessaly::testing
