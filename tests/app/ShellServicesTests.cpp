/*
 * Drives three pieces of shell logic without real system events: the rules that turn events into
 * lock triggers, the wiring that passes triggers, activity, drains and settings on to the open
 * session, and the guard that may hold back a window's close. Clock, policy and callbacks are test
 * fields read at call time, so a test changes a field and calls again. The wiring and guard tests
 * share a harness whose root holds the current session; the session is opened, replaced or removed
 * there, and the object under test must notice at its next call.
 */
#include <gtest/gtest.h>

#include <set>

#include "Tessaly/app/shell/LockMonitorCore.hpp"
#include "Tessaly/app/shell/PairingApprovalPrompt.hpp"
#include "Tessaly/app/shell/ServiceWiring.hpp"
#include "Tessaly/app/shell/WindowCloseGuard.hpp"
#include "app/AppShellTestSupport.hpp"

namespace tessaly {
namespace {

using testing::ShellHarness;
using Kind = DatabaseViewModel::State::Kind;
using Trigger = LockMonitorCore::Trigger;
using Policy = SettingsService::MacLockPolicy;

// MARK: lock rules

struct MonitorFixture {
    ManualClock clock;
    // Read through a lambda at each decision, so a test can switch it midway without building a
    // new core.
    Policy policy = Policy::screenLockOrSleep;
    std::vector<Trigger> triggers;
    int activations = 0;
    int activity = 0;
    // Declared after the clock and the policy that its environment refers to, so it is built after
    // them and destroyed before them.
    LockMonitorCore core{{[this] { return policy; }, &clock}};

    MonitorFixture() {
        core.onLockTriggered = [this](Trigger trigger) { triggers.push_back(trigger); };
        core.onDidBecomeActive = [this] { ++activations; };
        core.onUserActivity = [this] { ++activity; };
    }
};

TEST(LockMonitorCore, SystemTriggersAlwaysReportDeactivationOnlyUnderItsPolicy) {
    MonitorFixture f;
    for (auto trigger : {Trigger::screenLocked, Trigger::screensaverStarted, Trigger::systemWillSleep,
                         Trigger::sessionResignedActive}) {
        f.core.systemTrigger(trigger);
    }
    // The fifth call is the one dropped: five events give four triggers, and the comparison checks
    // their order too.
    f.core.applicationResignedActive();
    EXPECT_EQ(f.triggers, (std::vector<Trigger>{Trigger::screenLocked, Trigger::screensaverStarted,
                                                Trigger::systemWillSleep, Trigger::sessionResignedActive}))
        << "the default policy ignores deactivation";

    f.triggers.clear();
    f.policy = Policy::appDeactivates;  // read at the next deactivation, no restart
    f.core.applicationResignedActive();
    // Becoming active raises the activation count and adds no trigger, so the list above it still
    // holds one element.
    f.core.applicationBecameActive();
    EXPECT_EQ(f.triggers, std::vector<Trigger>{Trigger::appResignedActive});
    EXPECT_EQ(f.activations, 1);
}

TEST(LockMonitorCore, OnlyTheLastWindowClosingIsATrigger) {
    MonitorFixture f;
    // The argument is the number of windows that remain: 1 reports nothing, 0 reports
    // lastWindowClosed.
    f.core.windowClosed(1);
    EXPECT_TRUE(f.triggers.empty());
    f.core.windowClosed(0);
    EXPECT_EQ(f.triggers, std::vector<Trigger>{Trigger::lastWindowClosed});

    LockMonitorCore unset;
    unset.systemTrigger(Trigger::screenLocked);  // no callback: ignored without harm
}

TEST(LockMonitorCore, ActivityIsForwardedAtMostEveryTwoSeconds) {
    MonitorFixture f;
    struct Step {
        double advance;
        // The running total of forwarded calls expected after this step, not the number forwarded
        // by it.
        int forwarded;
    };
    // The first always; 0.5 s later not; exactly 2.0 s after the first yes; 1.999 s later not.
    for (auto [advance, forwarded] : std::vector<Step>{{0, 1}, {0.5, 1}, {1.5, 2}, {1.999, 2}, {0.001, 3}}) {
        // The calls fall at 0, 0.5, 2.0, 3.999 and 4.0 s, and those at 0, 2.0 and 4.0 are
        // forwarded. The interval therefore counts from the last forwarded call: had the dropped
        // call at 0.5 s restarted it, the one at 2.0 s would come only 1.5 s later and be dropped
        // as well.
        f.clock.advance(advance);
        f.core.userActivity();
        EXPECT_EQ(f.activity, forwarded) << "after " << advance;
    }
    // A wall clock set back does not silence activity.
    f.clock.setNow(Date{0});
    f.clock.advance(2.0);
    f.core.userActivity();
    EXPECT_EQ(f.activity, 4);
}

// MARK: the services' wiring

class ServiceWiringTest : public ::testing::Test {
protected:
    ShellHarness h;
    int autoTypeCancels = 0;
    int drains = 0;
    bool extensionEnabled = false;
    std::vector<std::string> bridge;
    // Last among the members because its initialiser needs the harness root and calls
    // environment(); at destruction it goes first, before the fields its callbacks write to.
    ServiceWiring wiring{*h.root, environment()};

    ServiceWiring::Environment environment() {
        // The callbacks capture the fixture and touch its fields only when called. The bridge list
        // keeps starts and stops in one sequence, so their order can be checked and not just their
        // number.
        ServiceWiring::Environment e;
        e.cancelAutoType = [this] { ++autoTypeCancels; };
        e.drainPendingUploads = [this] { ++drains; };
        e.browserExtensionEnabled = [this] { return extensionEnabled; };
        e.startBridge = [this] { bridge.push_back("start"); };
        e.stopBridge = [this] { bridge.push_back("stop"); };
        return e;
    }
};

TEST_F(ServiceWiringTest, ATriggerLocksAnUnlockedSessionOrLeavesTheEditsToTheUser) {
    wiring.handleLockTrigger(Trigger::screenLocked);
    EXPECT_EQ(autoTypeCancels, 1) << "a screen lock stops Auto-Type even without a session";

    auto& session = h.openUnlocked();
    // Taken after opening, so clears made while opening do not count towards the lock's own.
    int clears = h.pasteboardClears;
    wiring.handleLockTrigger(Trigger::systemWillSleep);
    EXPECT_EQ(session.state().kind, Kind::locked);
    EXPECT_FALSE(session.didManuallyLock()) << "an automatic lock";
    EXPECT_GT(h.pasteboardClears, clears) << "the clipboard is cleared";

    h.openUnlocked();
    // This unsaved group is what changes the outcome: the trigger now leaves a pending request on
    // the session, marked as not manual, instead of locking it.
    h.session().createGroup("New", testing::sessionUuid(1));
    wiring.handleLockTrigger(Trigger::appResignedActive);
    // The two cancels come from screenLocked and systemWillSleep; appResignedActive adds none.
    EXPECT_EQ(autoTypeCancels, 2) << "deactivation leaves Auto-Type running";
    EXPECT_EQ(h.session().state().kind, Kind::unlocked);
    ASSERT_TRUE(h.session().pendingLockRequest());
    EXPECT_FALSE(h.session().pendingLockRequest()->manuallyTriggered);

    // A session that is not unlocked is asked nothing.
    h.root->selectDatabase(testing::localReference());
    wiring.handleLockTrigger(Trigger::lastWindowClosed);
    EXPECT_EQ(h.session().state().kind, Kind::locked);
    EXPECT_FALSE(h.session().pendingLockRequest());
}

TEST_F(ServiceWiringTest, ActivityAndActivationReachOnlyAnUnlockedSession) {
    h.root->selectDatabase(testing::localReference());
    wiring.handleUserActivity();
    EXPECT_FALSE(h.session().inactivityDeadline()) << "a locked session's timer is not touched";
    // Activation starts a drain even though the session is locked; only the session's own part
    // depends on its being unlocked.
    wiring.handleDidBecomeActive();
    EXPECT_EQ(drains, 1);

    h.root->setSession(nullptr);
    wiring.handleDidBecomeActive();
    EXPECT_EQ(drains, 2) << "the drain runs also without a session";

    auto& session = h.openUnlocked();
    // The 10 s tell a restarted timer from an old one: the deadline must be 10 + 30 = 40 s after
    // opening, while one counted from the unlock would be at 30 s.
    h.clock.advance(10);
    wiring.handleUserActivity();
    ASSERT_TRUE(session.inactivityDeadline());
    EXPECT_DOUBLE_EQ(session.inactivityDeadline()->secondsSinceReferenceDate,
                     h.clock.now().secondsSinceReferenceDate + 30);
}

TEST_F(ServiceWiringTest, ADrainReloadsOnlyTheOpenDatabase) {
    auto& session = h.openUnlocked();
    wiring.handleDatabasesDrained({testing::sessionUuid(5)});
    wiring.handleDatabasesConflicted({testing::sessionUuid(5)});
    EXPECT_EQ(h.workers.pendingCount(), 0u) << "another database's drain starts nothing";
    // The open database comes second in the list, so looking at the first id alone would miss it.
    // Two ids still queue one job, since only one of them is open; the job is counted here but not
    // run.
    wiring.handleDatabasesDrained({testing::sessionUuid(5), session.databaseReference().id});
    EXPECT_EQ(h.workers.pendingCount(), 1u) << "the open database reads its file again";

    h.root->setSession(nullptr);
    // No expectation follows: the call only has to return when there is no session to compare the
    // id with.
    wiring.handleDatabasesDrained({testing::localReference().id});  // no session: nothing
}

TEST_F(ServiceWiringTest, TheBridgeListensExactlyWhileTheSettingIsOn) {
    wiring.applyBrowserExtensionSetting();
    extensionEnabled = true;
    // Applying the setting does not look for a change. Each of the four calls sends one command,
    // so a repeat while on sends a second start and the first call while off sends a stop; the
    // bridge callbacks have to accept repeats.
    wiring.applyBrowserExtensionSetting();
    wiring.applyBrowserExtensionSetting();
    extensionEnabled = false;
    wiring.applyBrowserExtensionSetting();
    EXPECT_EQ(bridge, (std::vector<std::string>{"stop", "start", "start", "stop"}));

    // An environment with no callbacks must still give a usable object, which answers that it
    // wants no sleep delay.
    ServiceWiring defaults(*h.root, {});
    EXPECT_FALSE(defaults.wantsSleepDelay());
}

TEST_F(ServiceWiringTest, TheSettingReadsFalseWhenMissing) {
    std::vector<std::string> calls;
    ServiceWiring::Environment e;
    e.startBridge = [&] { calls.push_back("start"); };
    e.stopBridge = [&] { calls.push_back("stop"); };
    // The environment has no browserExtensionEnabled callback, so the wiring falls back to the
    // stored setting: the absent key gives a stop, and the stored true gives a start.
    ServiceWiring fromSettings(*h.root, e);
    fromSettings.applyBrowserExtensionSetting();
    h.defaults->set(SettingsService::Keys::browserExtensionEnabled, true);
    fromSettings.applyBrowserExtensionSetting();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start"}));
}

TEST(PairingApprovalPrompt, TheCodeIsShownInTwoGroups) {
    EXPECT_EQ(PairingApprovalPrompt::groupedCode("123456"), "123 456");
    // The code is handled as text, so the leading zero survives, as it would not in a number.
    EXPECT_EQ(PairingApprovalPrompt::groupedCode("042007"), "042 007");
}

// MARK: the window-close guard

class WindowCloseGuardTest : public ::testing::Test {
protected:
    ShellHarness h;
    std::vector<bool> prompts;  // canSave of each prompt
    // Holds the latest prompt's callback unanswered, so a test can look at the state between the
    // question and the choice.
    std::function<void(WindowCloseGuard::Choice)> answer;
    int closes = 0;
    // The session is fetched from the root when the guard asks, not fixed at construction, so one
    // guard serves each session a test opens.
    WindowCloseGuard guard{{[this] { return h.root->session(); },
                            [this](bool canSave, std::function<void(WindowCloseGuard::Choice)> a) {
                                prompts.push_back(canSave);
                                answer = std::move(a);
                            }}};

    bool closeLastWindow() {
        // Zero windows remain. True lets the caller close straight away; false holds the close
        // back, and the callback counts it if it is granted later.
        return guard.shouldClose(0, [this] { ++closes; });
    }
    DatabaseViewModel& edited(DatabaseReference reference = testing::localReference()) {
        auto& session = h.openUnlocked(reference);
        // Nothing saves this group, so the session returned has edits that a close would lose.
        session.createGroup("New", testing::sessionUuid(1));
        return session;
    }
};

TEST_F(WindowCloseGuardTest, ClosesAtOnceUnlessTheLastWindowWouldDropEdits) {
    EXPECT_TRUE(closeLastWindow()) << "no session";
    h.root->selectDatabase(testing::localReference());
    EXPECT_TRUE(closeLastWindow()) << "a locked session";
    h.openUnlocked();
    EXPECT_TRUE(closeLastWindow()) << "unlocked without edits";
    edited();
    // The edits are still there; only the count of remaining windows differs from a close that
    // would ask.
    EXPECT_TRUE(guard.shouldClose(1, [] {})) << "another window remains";
    EXPECT_TRUE(prompts.empty());
}

TEST_F(WindowCloseGuardTest, AskingOffersSaveOnlyWhereTheDatabaseCanBeSaved) {
    auto readOnly = testing::localReference();
    readOnly.isReadOnly = true;
    struct Case {
        const char* name;
        DatabaseReference reference;
        bool kdbx3;
        bool canSave;
    };
    for (const auto& c : std::vector<Case>{{"writable", testing::localReference(), false, true},
                                           {"read-only", readOnly, false, false},
                                           {"KDBX 3.1", testing::localReference(), true, false}}) {
        prompts.clear();
        auto& session = edited(c.reference);
        // The format version is set on the session after opening, so a writable reference alone
        // does not make canSave true.
        if (c.kdbx3) session.setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
        EXPECT_FALSE(closeLastWindow()) << c.name;
        ASSERT_EQ(prompts, std::vector<bool>{c.canSave}) << c.name;
        auto prompt = WindowCloseGuard::prompt(c.canSave);
        EXPECT_EQ(prompt.message, c.canSave ? "Save your changes before closing?" : "Discard changes?") << c.name;
        answer(WindowCloseGuard::Choice::cancel);
        // Cancelling has to drop both the pending flag and the stored close. A close left behind
        // would run at the session's next lock, long after the user chose to keep the window.
        EXPECT_FALSE(session.isWindowClosePending()) << c.name;
        EXPECT_FALSE(session.onWindowCloseGranted) << c.name;
        EXPECT_EQ(session.state().kind, Kind::unlocked) << c.name;
    }
    EXPECT_EQ(closes, 0);
}

TEST_F(WindowCloseGuardTest, DiscardLocksAndThenClosesTheWindow) {
    auto& session = edited();
    EXPECT_FALSE(closeLastWindow());
    EXPECT_EQ(closes, 0) << "nothing closes before the answer";
    // Discarding locks the session, and the lock runs the stored close, which takes the count from
    // 0 to 1. The callback is then emptied, so the second lock below leaves it at 1.
    answer(WindowCloseGuard::Choice::discard);
    EXPECT_EQ(session.state().kind, Kind::locked);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(session.onWindowCloseGranted) << "the granted close runs once";
    session.lock(true);
    EXPECT_EQ(closes, 1);
}

TEST_F(WindowCloseGuardTest, AnOpenEditorDefersToTheSessionsOwnLockQuestion) {
    auto& session = h.openUnlocked();
    // This is an unsaved editor draft, not a change to the database. The close waits on the
    // session and is granted by whichever lock follows.
    session.setEditorUnsaved(true, testing::sessionUuid(7));
    EXPECT_FALSE(closeLastWindow());
    EXPECT_TRUE(prompts.empty()) << "the guard asks nothing";
    ASSERT_TRUE(session.pendingLockRequest());
    EXPECT_EQ(closes, 0);
    session.lock(true);  // the user chose to lock in the session's question
    EXPECT_EQ(closes, 1);
}

TEST_F(WindowCloseGuardTest, AReplacedSessionOrAGoneGuardClosesNothing) {
    auto& session = edited();
    EXPECT_FALSE(closeLastWindow());
    // Keeps the session alive once the root lets go of it, so the answer still has a session to
    // lock.
    auto held = h.root->session();
    h.root->setSession(nullptr);
    answer(WindowCloseGuard::Choice::discard);  // the session lives on only here
    EXPECT_EQ(closes, 1) << "its lock still grants the close it was asked for";
    (void)session;

    int late = 0;
    auto& other = edited();
    {
        // This prompt throws its callback away, so no answer can arrive. After the scope ends, the
        // session's lock is the only thing that could still run the close, and it must not.
        WindowCloseGuard shortLived({[this] { return h.root->session(); }, [](bool, auto) {}});
        EXPECT_FALSE(shortLived.shouldClose(0, [&] { ++late; }));
    }
    other.discardDraft();
    other.lock(true);
    EXPECT_EQ(late, 0) << "a guard that is gone closes nothing";
}

}  // namespace
}  // namespace tessaly
