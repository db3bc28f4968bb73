/*
 * Runs the entry action, the master password confirmation and the global hotkey against a real
 * session on manual queues, with typing sent to a recorder. The first fixture joins session and
 * coordinator; the second adds the hotkey service, whose platform calls end in counters and lists.
 * A hotkey press on a locked database waits in the picker until sessionDidChange() finds it
 * unlocked, and is dropped when its database goes. Tests therefore have to report each change of
 * session themselves.
 */
#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeEntryAction.hpp"
#include "Tessaly/autotype/AutoTypeHotkey.hpp"
#include "Tessaly/autotype/DatabaseSessionAutoTypeSession.hpp"
#include "autotype/AutoTypeTestSupport.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly {
namespace {

using Placement = AutoTypeEntryAction::Placement;
const AutoTypeTarget hotkeyEditor{4242, "gedit", "Gedit", 0x400001, "Work notes"};

using testing::unowned;

// The real session on the manual queues, with a coordinator that types into a recorder.
struct Wiring : ::testing::Test {
    // Declared first so that it is destroyed last: the coordinator borrows its queues and
    // scheduler without owning them.
    testing::SessionHarness harness;
    // Has no clock, so these tests look at what was typed and not at when.
    std::shared_ptr<testing::RecordingPoster> poster = std::make_shared<testing::RecordingPoster>();
    std::shared_ptr<testing::FakeWorkspace> workspace = std::make_shared<testing::FakeWorkspace>();
    std::shared_ptr<testing::FakePermission> permission = std::make_shared<testing::FakePermission>();
    std::vector<std::string> presented;
    int shown = 0;
    std::shared_ptr<AutoTypeCoordinator> coordinator;
    // Starts locked; installByHand() puts a tree and a key in place.
    std::shared_ptr<DatabaseViewModel> session = harness.make();

    void SetUp() override {
        workspace->remembered = hotkeyEditor;
        workspace->front = hotkeyEditor;
        AutoTypeCoordinator::Environment environment;
        environment.permission = permission;
        environment.workspace = workspace;
        environment.poster = poster;
        environment.keyboardLayout = [] {
            AutoTypeKeyboardLayout layout;
            // Both cases of a letter share a key code, "a" and "A" 10 up to "z" and "Z" 35, and
            // differ in Shift alone.
            for (char c = 'a'; c <= 'z'; ++c) layout.keys[std::string(1, c)] = {static_cast<std::uint16_t>(c - 'a' + 10), {}};
            for (char c = 'A'; c <= 'Z'; ++c) layout.keys[std::string(1, c)] = {static_cast<std::uint16_t>(c - 'A' + 10),
                                                                       AutoTypeModifiers::shift()};
            return layout;
        };
        environment.requiresAuthentication = [] { return false; };
        environment.presentFailure = [this](const AutoTypeFailure& failure, std::function<void()> done) {
            presented.push_back(failure.title());
            done();
        };
        environment.showProgram = [this] { ++shown; };
        environment.ownProcessIdentifier = 100;
        // Shares the session's queues, so one runAll() moves the session and the coordinator
        // together.
        environment.mainQueue = unowned<MainQueue>(harness.mainQueue);
        environment.workers = unowned<WorkerPool>(harness.workers);
        environment.scheduler = unowned<Scheduler>(harness.scheduler);
        coordinator = AutoTypeCoordinator::make(std::move(environment));
    }

    // Every task, the start delay and the key delays.
    void runEverything() {
        // Tasks run first to bring a run as far as its start delay, then the clock moves through
        // the typing, then whatever the timers posted is run.
        harness.runAll();
        harness.scheduler.advance(60);
        harness.runAll();
    }
};

TEST_F(Wiring, EntryActionIsShownOnlyUnlockedWithACoordinatorAndFollowsTheRun) {
    const Uuid work = testing::sessionUuid(20);
    EXPECT_FALSE(AutoTypeEntryAction::presentation(work, session.get(), Placement::toolbar, coordinator.get()))
        << "locked";
    testing::SessionHarness::installByHand(*session);
    EXPECT_FALSE(AutoTypeEntryAction::presentation(work, session.get(), Placement::toolbar, nullptr))
        << "no coordinator";

    auto toolbar = AutoTypeEntryAction::presentation(work, session.get(), Placement::toolbar, coordinator.get());
    ASSERT_TRUE(toolbar);
    EXPECT_EQ(*toolbar, (AutoTypeEntryAction::Presentation{"Perform Auto-Type", "input-keyboard",
                                                           "entry-detail.auto-type", true, "Perform Auto-Type"}));
    auto menu = AutoTypeEntryAction::presentation(work, session.get(), Placement::contextMenu, coordinator.get());
    ASSERT_TRUE(menu);
    // The menu item has no icon and its own identifier; title, state and help are those of the
    // toolbar.
    EXPECT_EQ(*menu, (AutoTypeEntryAction::Presentation{"Perform Auto-Type", std::nullopt,
                                                        "entry-row.auto-type-context", true, "Perform Auto-Type"}));

    // A group that turns Auto-Type off: shown, disabled, with the reason as help.
    auto tree = testing::sessionTree();
    // The switch is on the group that holds "Work", not on the entry itself.
    tree->groups[0]->autoTypeEnabled = KPInheritableBool::disabled;
    testing::SessionHarness::installByHand(*session, tree);
    auto off = AutoTypeEntryAction::presentation(work, session.get(), Placement::toolbar, coordinator.get());
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->help, "Auto-Type is turned off for this entry or one of its groups.");

    // While a run is in progress, every entry's action is disabled.
    testing::SessionHarness::installByHand(*session);
    // The run belongs to entry 10, while the checks below ask about entry 20.
    AutoTypeEntryAction::perform(testing::sessionUuid(10), session, *coordinator, std::string("bank"));
    // The tasks run but the clock stands still, so the run is waiting in its start delay.
    harness.runAll();
    ASSERT_TRUE(coordinator->isRunning());
    EXPECT_FALSE(AutoTypeEntryAction::presentation(work, session.get(), Placement::toolbar, coordinator.get())->enabled);
    runEverything();
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(poster->typedText(), "bank");
    EXPECT_TRUE(AutoTypeEntryAction::presentation(work, session.get(), Placement::toolbar, coordinator.get())->enabled);

    session->lock(true);
    harness.runAll();
    EXPECT_FALSE(AutoTypeEntryAction::presentation(work, session.get(), Placement::contextMenu, coordinator.get()));
}

TEST_F(Wiring, WithoutPermissionTheSheetExplainsAndNothingRuns) {
    testing::SessionHarness::installByHand(*session);
    permission->granted = false;
    workspace->remembered.reset();  // as under Wayland: no target to be found
    // Permission and target are both missing, and the permission comes first: the sheet appears
    // and no failure about the target is presented.
    AutoTypeEntryAction::perform(testing::sessionUuid(20), session, *coordinator, std::string("x"));
    runEverything();
    EXPECT_TRUE(coordinator->isShowingPermissionPrompt());
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(presented.empty());
    EXPECT_TRUE(poster->events.empty());
    EXPECT_FALSE(coordinator->isRunning());
}

// The master password stands in for the device owner's check: right, wrong then cancelled,
// wrong then right, and a lock while the prompt is open.
TEST_F(Wiring, MasterPasswordConfirmation) {
    testing::SessionHarness::installByHand(*session, testing::sessionTree(), "correct horse");
    std::optional<testing::ScriptedMasterPasswordPrompt> prompt;
    std::vector<std::string> reasons;
    // The session is fetched through a callback at each request, and the prompt is handed over as
    // a request that the test answers when it likes.
    auto confirm = autoTypeMasterPasswordConfirmation(
        [this] { return session; },
        [&](const std::string& reason, MasterPasswordRequest request) {
            reasons.push_back(reason);
            prompt.emplace(std::move(request));
        });

    struct Case {
        std::vector<std::optional<std::string>> typed;  // none: Cancel
        bool lockFirst;
        bool passed;
    };
    // The wrong password is the right one with a space at the end, so the comparison must not
    // trim. In the last case the password is right, but the session was locked before it was
    // entered.
    const std::vector<Case> cases{
        {{"correct horse"}, false, true},
        {{"correct horse ", std::nullopt}, false, false},
        {{"correct horse ", "correct horse"}, false, true},
        {{std::nullopt}, false, false},
        {{"correct horse"}, true, false},
    };
    for (const auto& c : cases) {
        // Each case needs an unlocked session with an open prompt still to come, whatever the case
        // before left behind.
        testing::SessionHarness::installByHand(*session, testing::sessionTree(), "correct horse");
        std::optional<bool> result;
        prompt.reset();
        confirm("Auto-Type password", [&](bool passed) { result = passed; });
        ASSERT_TRUE(prompt);
        if (c.lockFirst) {
            session->lock(true);
            harness.runAll();
        }
        for (const auto& typed : c.typed) {
            // Checked before each answer: a wrong password keeps the prompt open and decides
            // nothing, nor does a lock by itself. With the space first and the right password
            // second, the result is empty until the second answer.
            EXPECT_FALSE(result) << "decided while the prompt is up";
            (*prompt)(typed ? std::optional<SecureString>(SecureString(*typed)) : std::nullopt);
            harness.runAll();
        }
        EXPECT_FALSE(prompt->isOpen());
        EXPECT_EQ(result, c.passed) << c.typed.size() << " tries, lock " << c.lockFirst;
    }
    EXPECT_EQ(reasons.front(), "Auto-Type password");

    // Locked: no prompt at all.
    prompt.reset();
    std::optional<bool> result;
    // The last case left the session locked, which this part relies on. The refusal comes within
    // the call, so no run is left waiting for a prompt.
    confirm("Auto-Type password", [&](bool passed) { result = passed; });
    EXPECT_EQ(result, false);
    EXPECT_FALSE(prompt);
}

struct HotkeyWiring : Wiring {
    // The handler the service registered; calling it plays the release of the hotkey.
    std::function<void()> release;
    int registrations = 0;
    int unlockRequests = 0;
    // One element for each call, so comparing with a single true also shows that the picker was
    // not opened twice.
    std::vector<bool> pickerVisible;
    bool alwaysAsk = true;
    // The database the service sees as open, or null for none. Changing it has no effect on a
    // waiting press until sessionDidChange() is called.
    std::shared_ptr<DatabaseViewModel> current;
    std::shared_ptr<AutoTypeHotkeyService> service;

    void SetUp() override {
        // Must run first, because the service is built with the coordinator made there.
        Wiring::SetUp();
        current = session;
        AutoTypeHotkeyService::Platform platform;
        platform.ownProcessIdentifier = 100;
        // Read from the workspace at call time, as in the coordinator, so both agree on the window
        // in front.
        platform.frontmostApplication = [this] { return workspace->front; };
        platform.isRunning = [this](const AutoTypeTarget& target) { return workspace->isRunning(target); };
        platform.presentForUnlock = [this] { ++unlockRequests; };
        platform.setPickerVisible = [this](bool visible) { pickerVisible.push_back(visible); };
        // Goes to the same list as the coordinator's failures, so an empty list covers both.
        platform.presentFailure = [this](const AutoTypeFailure& failure) { presented.push_back(failure.title()); };
        platform.now = [this] { return harness.clock.now(); };
        platform.alwaysAsk = [this] { return alwaysAsk; };
        platform.registerRelease = [this](std::function<void()> handler) {
            ++registrations;
            release = std::move(handler);
        };
        service = AutoTypeHotkeyService::make([this] { return current; }, coordinator, std::move(platform));
    }

    KPGroupPtr treeWithWorkEntry() {
        auto tree = testing::sessionTree();
        auto& work = tree->groups[0]->entries[0];
        work.username = "alice";
        work.autoType = KPAutoType{};
        // Matches the editor and has its own sequence, so a hotkey run types just "alice".
        work.autoType->associations.push_back({"Gedit", std::string("{USERNAME}")});
        return tree;
    }
};

TEST_F(HotkeyWiring, StartsOnceAndNeverFiresBeforeStarting) {
    // Building the service registers nothing; that is left to start(), and a second start()
    // changes nothing.
    EXPECT_EQ(registrations, 0);
    service->start();
    service->start();
    EXPECT_EQ(registrations, 1);
    ASSERT_TRUE(release);
    release();
    EXPECT_EQ(unlockRequests, 1) << "locked: the press waits and brings the program forward";
    ASSERT_TRUE(service->picker().pendingRequest());

    // Once unlocked (not before, and only once) the waiting press opens the picker.
    service->sessionDidChange();
    // The session is still locked, so the change is noted and the press goes on waiting.
    EXPECT_TRUE(pickerVisible.empty());
    testing::SessionHarness::installByHand(*session, treeWithWorkEntry());
    service->sessionDidChange();
    EXPECT_EQ(pickerVisible, std::vector<bool>{true});
    // The press was used up by the first opening, so a later change must not open the picker
    // again.
    service->sessionDidChange();
    EXPECT_EQ(pickerVisible, std::vector<bool>{true});
    ASSERT_EQ(service->picker().rows().size(), 1u);
    EXPECT_EQ(service->picker().rows()[0].title, "Work");

    // A press that waits while the database is closed is forgotten: the next database's
    // unlock types into nothing.
    session->lock(true);
    service->sessionDidChange();
    release();
    ASSERT_TRUE(service->picker().pendingRequest());
    auto kept = current;
    // No database is open now, and reporting that is what drops the waiting press.
    current = nullptr;
    service->sessionDidChange();
    EXPECT_FALSE(service->picker().pendingRequest());
    current = kept;

    // Released once the service is gone: nothing happens.
    auto handler = release;
    // Drops the fixture's hold on the service while the test still has a copy of the handler. The
    // handler must neither keep the service alive nor reach into it once it is gone.
    service.reset();
    handler();
}

TEST_F(HotkeyWiring, AWaitingPressGoesWithItsDatabase) {
    auto other = testing::localReference();
    // A different id makes this another database, although the tree installed later has the same
    // entries.
    other.id = testing::sessionUuid(98);
    struct Case {
        const char* name;
        bool closedBeforeTheOther;  // else replaced by the other at once
    };
    for (const auto& c : {Case{"closed, then another opened", true}, Case{"replaced by another", false}}) {
        SCOPED_TRACE(c.name);
        pickerVisible.clear();
        // Back to the first database, which was never unlocked, so the press below has to wait.
        current = session;
        service->sessionDidChange();
        // Calls the service directly, so no registration is needed here.
        service->handleHotkey();
        ASSERT_TRUE(service->picker().pendingRequest());
        if (c.closedBeforeTheOther) {
            current = nullptr;
            service->sessionDidChange();
        }
        current = harness.make(other);
        service->sessionDidChange();
        // Unlocking would open the picker if the press were still waiting, since this tree has a
        // match for the editor.
        testing::SessionHarness::installByHand(*current, treeWithWorkEntry());
        service->sessionDidChange();
        EXPECT_TRUE(pickerVisible.empty()) << "the picker opened over another database";
        EXPECT_FALSE(service->picker().pendingRequest());
    }

    // Pressed with no database open: the one opened and unlocked next takes the request.
    current = nullptr;
    service->sessionDidChange();
    service->handleHotkey();
    ASSERT_TRUE(service->picker().pendingRequest());
    current = harness.make(other);
    // The database is open but locked: a press made with none open survives this change and waits
    // for its unlock.
    service->sessionDidChange();
    testing::SessionHarness::installByHand(*current, treeWithWorkEntry());
    service->sessionDidChange();
    EXPECT_EQ(pickerVisible, std::vector<bool>{true});
}

TEST_F(HotkeyWiring, OffersTheUnlockedSessionAndTypesOnlyIntoItsOwnDatabase) {
    // A locked session and no session at all both give an empty list, so callers need no check of
    // their own.
    EXPECT_TRUE(AutoTypeHotkeyService::unlockedDatabases(session).empty());
    EXPECT_TRUE(AutoTypeHotkeyService::unlockedDatabases(nullptr).empty());
    testing::SessionHarness::installByHand(*session, treeWithWorkEntry());
    auto databases = AutoTypeHotkeyService::unlockedDatabases(session);
    ASSERT_EQ(databases.size(), 1u);
    EXPECT_EQ(databases[0].id, session->databaseReference().id);
    EXPECT_EQ(databases[0].name, "Vault");

    // Always ask off, one match: typed at once with the association's sequence.
    alwaysAsk = false;
    service->handleHotkey();
    // With a single match the run starts from the press itself, so the picker is not shown.
    runEverything();
    EXPECT_EQ(poster->typedText(), "alice");
    EXPECT_TRUE(pickerVisible.empty());

    // Always ask: the picker opens; another database opened before the choice types nothing.
    alwaysAsk = true;
    poster->events.clear();
    service->handleHotkey();
    EXPECT_EQ(pickerVisible, std::vector<bool>{true});
    auto other = testing::localReference();
    other.id = testing::sessionUuid(98);
    current = harness.make(other);
    // The same tree gives the same entry ids, so a lookup by entry alone would succeed and type.
    // The service was not told of the change either, so the database has to be compared when the
    // choice is made.
    testing::SessionHarness::installByHand(*current, treeWithWorkEntry());
    service->picker().choose(0);
    runEverything();
    EXPECT_TRUE(poster->events.empty());
    // The choice is dropped without an alert.
    EXPECT_TRUE(presented.empty());
}

}  // namespace
}  // namespace tessaly
