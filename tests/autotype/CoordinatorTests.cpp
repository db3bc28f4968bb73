/*
 * Drives an AutoTypeCoordinator through whole runs on manual queues and a manual clock, and checks
 * what it posts, which failures it presents and when it counts as running. A run starts with
 * perform(), which also drains the queues; the start delay and key delays then wait on the
 * scheduler until a test advances it. Authentication, alerts and activation can each be held open,
 * so a test can change the session, the entry or the workspace between two steps of a run.
 */
#include <gtest/gtest.h>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "autotype/AutoTypeTestSupport.hpp"

namespace tessaly {
namespace {

using Code = AutoTypeFailure::Code;

// Process 4242 differs from the program's own 100, which is refused as a target.
const AutoTypeTarget editor{4242, "gedit", "Gedit", 0x400001, "notes.txt"};

struct Harness : ::testing::Test {
    // Declared first because the scheduler and the poster are built from it; all three share one
    // time.
    ManualClock clock;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualWorkerPool> workers = std::make_shared<ManualWorkerPool>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
    std::shared_ptr<testing::RecordingPoster> poster = std::make_shared<testing::RecordingPoster>(&clock);
    std::shared_ptr<testing::FakeWorkspace> workspace = std::make_shared<testing::FakeWorkspace>();
    std::shared_ptr<testing::FakePermission> permission = std::make_shared<testing::FakePermission>();
    std::shared_ptr<testing::FakeSession> session = std::make_shared<testing::FakeSession>();

    // Failures in the order they were presented. A test that loops over cases on one fixture has
    // to clear this itself.
    std::vector<AutoTypeFailure> presented;
    bool holdAlert = false;
    std::function<void()> closeAlert;
    bool requireAuthentication = false;
    std::vector<std::string> authReasons;
    std::function<void(bool)> pendingAuthentication;
    int shown = 0;
    int hidden = 0;
    bool secureInput = false;
    AutoTypeKeyboardLayout layout;
    std::shared_ptr<AutoTypeCoordinator> coordinator;

    KPGroupPtr root = KPGroup::make(Uuid::random(), "Root");
    KPGroupPtr group = KPGroup::make(Uuid::random(), "Web");
    KPEntry entry;

    void SetUp() override {
        entry.id = Uuid::random();
        entry.username = "alice";
        // Sealed with the session's key so a run can open it; another key leads to
        // valueUnavailable.
        entry.password = EncryptedValue::seal(std::string_view("pw"), session->key);
        root->groups.push_back(group);
        session->root = root;
        // Remembered and front start out as the same window, so activation succeeds at once unless
        // a test changes one of them.
        workspace->remembered = editor;
        workspace->front = editor;
        // Just these two characters have a key. Others, such as the rest of "alice", go the
        // unmapped way, and a shortcut such as ^z has no key to press.
        layout.keys["a"] = {38, {}};
        layout.keys["b"] = {56, {}};

        AutoTypeCoordinator::Environment environment;
        environment.permission = permission;
        environment.workspace = workspace;
        environment.poster = poster;
        // The callbacks read the fixture's fields when called, so a test can change the layout or
        // the flags after the coordinator is built.
        environment.keyboardLayout = [this] { return layout; };
        environment.isSecureInputEnabled = [this] { return secureInput; };
        environment.requiresAuthentication = [this] { return requireAuthentication; };
        environment.authenticate = [this](const std::string& reason, std::function<void(bool)> done) {
            authReasons.push_back(reason);
            // Held rather than answered, so a test can change the session or the tree while the
            // prompt is open.
            pendingAuthentication = std::move(done);
        };
        environment.presentFailure = [this](const AutoTypeFailure& failure, std::function<void()> done) {
            presented.push_back(failure);
            if (holdAlert) {
                // The run stays in progress until this callback is called, which lets a test act
                // while the alert is open.
                closeAlert = std::move(done);
            } else {
                done();
            }
        };
        environment.showProgram = [this] { ++shown; };
        environment.hideProgram = [this] { ++hidden; };
        environment.now = [this] { return clock.now(); };
        environment.ownProcessIdentifier = 100;
        environment.mainQueue = mainQueue;
        environment.workers = workers;
        environment.scheduler = scheduler;
        coordinator = AutoTypeCoordinator::make(std::move(environment));
    }

    void drain() {
        // A task on one queue may post to the other, so both run in each pass until a pass runs
        // nothing. The sum evaluates both sides; a logical "or" would skip the workers whenever
        // the main queue had work. The clock does not move here, so timers keep waiting.
        while (mainQueue->runUntilIdle() + workers->runUntilIdle() > 0) {
        }
    }
    void perform(std::optional<std::string> sequence = std::nullopt, std::optional<AutoTypeTarget> target = std::nullopt) {
        // The group gets a fresh copy of the entry, so changes a test made to the fixture's entry
        // take effect with this call. A change made after it needs the group's entries set again.
        group->entries = {entry};
        coordinator->perform(entry.id, session, std::move(sequence), std::move(target));
        drain();
    }
    // Runs the typing to its end: the start delay and every key delay.
    void type() { scheduler->advance(60); }
    std::vector<Code> presentedCodes() const {
        std::vector<Code> codes;
        for (const auto& failure : presented) codes.push_back(failure.code());
        return codes;
    }
};

TEST_F(Harness, LockedSessionOrUnknownEntryDoesNothing) {
    group->entries = {entry};
    session->locked = true;
    coordinator->perform(entry.id, session);
    session->locked = false;
    coordinator->perform(Uuid::random(), session);
    // Both calls return before posting any task; the queue has not been drained, so a queued one
    // would show here.
    EXPECT_EQ(mainQueue->pendingCount(), 0u);
    EXPECT_FALSE(coordinator->isRunning());
}

TEST_F(Harness, AutoTypeSwitchesOfEntryAndGroups) {
    struct Case {
        bool entryEnabled;
        std::optional<KPInheritableBool> inner;
        std::optional<KPInheritableBool> outer;
        bool typed;
    };
    using B = KPInheritableBool;
    // The entry's own switch is decisive when off. Otherwise the nearest group with a setting
    // wins: enabled inside disabled types, disabled inside enabled does not. Inherit passes the
    // question to the parent, and with nothing set anywhere Auto-Type is on.
    const std::vector<Case> cases{
        {false, B::enabled, B::enabled, false},
        {true, B::enabled, B::disabled, true},
        {true, B::disabled, B::enabled, false},
        {true, B::inherit, B::disabled, false},
        {true, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so results of the previous case must go first.
        presented.clear();
        poster->events.clear();
        entry.autoType = KPAutoType{};
        entry.autoType->enabled = c.entryEnabled;
        group->autoTypeEnabled = c.inner;
        root->autoTypeEnabled = c.outer;
        perform("a");
        type();
        EXPECT_EQ(poster->typedText(), c.typed ? "a" : "");
        EXPECT_EQ(presentedCodes(), c.typed ? std::vector<Code>{} : std::vector<Code>{Code::disabled});
        EXPECT_FALSE(coordinator->isRunning());
    }
}

TEST_F(Harness, SequenceChoiceAndEarlyFailures) {
    // The empty argument counts as absent: the group's default applies.
    group->defaultAutoTypeSequence = "ab";
    perform("");
    type();
    EXPECT_EQ(poster->typedText(), "ab");

    group->defaultAutoTypeSequence.reset();
    // An empty password drops out of the default sequence, which leaves the username and Return.
    entry.password = EncryptedValue();
    perform();
    type();
    EXPECT_EQ(poster->events.back().keyCode, 36);  // {USERNAME}{ENTER}: Return last

    entry.username.clear();
    // The target is missing for the next four runs, yet the first three report their own failure:
    // the sequence is parsed and filled in before a target is looked for. "a" passes those steps
    // and so is the first to report the missing target.
    workspace->remembered.reset();
    perform();
    perform("{S:Notes2}");
    perform("{TAB");
    perform("a");
    // The program's own process counts as no target, so it cannot type into itself.
    workspace->remembered = AutoTypeTarget{100, {}, {}, 0, {}};
    perform("a");
    EXPECT_EQ(presentedCodes(), (std::vector<Code>{Code::nothingToType, Code::missingField, Code::invalidSequence,
                                                   Code::noTargetApplication, Code::noTargetApplication}));
    // The failure carries the name of the missing field, without the S: prefix.
    EXPECT_EQ(presented[1].text(), "Notes2");
}

TEST_F(Harness, MissingPermissionShowsThePromptInstead) {
    permission->granted = false;
    perform("a");
    EXPECT_TRUE(coordinator->isShowingPermissionPrompt());
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(shown, 1);
    // The prompt replaces the alert, and no start-delay timer is left behind.
    EXPECT_TRUE(presented.empty());
    EXPECT_EQ(scheduler->activeTimerCount(), 0u);
}

TEST_F(Harness, AuthenticationGuardsSecrets) {
    requireAuthentication = true;
    // The username is not protected, so no question is asked even though authentication is
    // required.
    perform("{USERNAME}");
    type();
    EXPECT_TRUE(authReasons.empty());
    EXPECT_EQ(poster->typedText(), "alice");
    poster->events.clear();

    perform("{PASSWORD}");
    ASSERT_EQ(authReasons, std::vector<std::string>{"Auto-Type password"});
    EXPECT_TRUE(coordinator->isRunning());
    // A refusal ends the run quietly: no keys and no failure alert.
    pendingAuthentication(false);
    drain();
    EXPECT_FALSE(coordinator->isRunning());
    type();
    EXPECT_TRUE(poster->events.empty());
    EXPECT_TRUE(presented.empty());

    // Only delays: the authentication comes first, then nothing to type.
    entry.password = EncryptedValue();
    // Naming {PASSWORD} is enough to ask, even with an empty value, and a delay by itself does not
    // count as something to type.
    perform("{DELAY 100}{PASSWORD}");
    pendingAuthentication(true);
    drain();
    EXPECT_EQ(presentedCodes(), std::vector<Code>{Code::nothingToType});
}

// The prompt may outlive the session key: a lock and unlock re-seal every value.
TEST_F(Harness, EntryIsTakenAgainAfterAuthentication) {
    requireAuthentication = true;
    perform("{PASSWORD}");
    // An entry read before the prompt would still hold a password sealed with the old key, which
    // the new one cannot open. Typing "pw2" shows that the entry and the key are both read again
    // after the answer.
    session->key = SymmetricKey::random();
    entry.password = EncryptedValue::seal(std::string_view("pw2"), session->key);
    group->entries = {entry};
    pendingAuthentication(true);
    drain();
    type();
    EXPECT_EQ(poster->typedText(), "pw2");
    EXPECT_TRUE(presented.empty());

    // Gone from the tree meanwhile: nothing happens.
    poster->events.clear();
    perform("{PASSWORD}");
    // The tree changes while the prompt is open, so the entry's id no longer leads to an entry.
    group->entries.clear();
    pendingAuthentication(true);
    drain();
    type();
    EXPECT_TRUE(poster->events.empty());
    EXPECT_FALSE(coordinator->isRunning());

    // Locked meanwhile: nothing either.
    perform("{PASSWORD}");
    session->locked = true;
    pendingAuthentication(true);
    drain();
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_TRUE(presented.empty());
}

TEST_F(Harness, UndecryptablePasswordStopsBeforeTyping) {
    // The default sequence puts the username first, and still nothing is typed: values are opened
    // before the first key, so a failure cannot leave half a login behind.
    entry.password = EncryptedValue::seal(std::string_view("pw"), SymmetricKey::random());
    perform();
    type();
    EXPECT_TRUE(poster->events.empty());
    EXPECT_EQ(presentedCodes(), std::vector<Code>{Code::valueUnavailable});
}

TEST(AutoTypeAuthentication, FallsBackToTheMasterPassword) {
    std::vector<std::string> asked;
    // Builds an authenticator that notes who was asked and grants at once.
    auto answer = [&](std::string who) {
        return [&asked, who](const std::string&, std::function<void(bool)> done) {
            asked.push_back(who);
            done(true);
        };
    };
    bool ownerAvailable = false;
    auto authenticate = AutoTypeCoordinator::authenticateWithFallback([&] { return ownerAvailable; }, answer("owner"),
                                                                       answer("master"));
    authenticate("Auto-Type password", [](bool) {});
    // Availability is asked at each call, not when the pair is built, so the same function now
    // turns to the owner.
    ownerAvailable = true;
    authenticate("Auto-Type password", [](bool) {});
    EXPECT_EQ(asked, (std::vector<std::string>{"master", "owner"}));
    // Starts as true so that the false has to come from the callback. With neither way to ask, the
    // answer is a refusal; without any answer a run would wait for ever.
    bool granted = true;
    AutoTypeCoordinator::authenticateWithFallback([] { return false; }, answer("owner"), nullptr)(
        "r", [&](bool value) { granted = value; });
    EXPECT_FALSE(granted);
}

TEST_F(Harness, TypingKeepsTheDelaysWithoutSleeping) {
    perform("ab");
    EXPECT_EQ(workspace->activated.size(), 1u);
    EXPECT_EQ(hidden, 1);
    EXPECT_TRUE(coordinator->isTyping());
    // Times from the start of the run: "a" at 0.500 s, "b" at 0.525 s, the end at 0.550 s. One
    // step before the start delay is over, nothing may have been posted.
    scheduler->advance(0.499);
    EXPECT_TRUE(poster->events.empty());
    scheduler->advance(0.001);
    ASSERT_EQ(poster->keyDownCount(), 1u);
    scheduler->advance(0.025);
    ASSERT_EQ(poster->keyDownCount(), 2u);
    // Each key posts a down and an up, so index 2 is the key-down of "b".
    EXPECT_NEAR(poster->times[2] - poster->times[0], 0.025, 1e-9);
    EXPECT_TRUE(coordinator->isRunning());
    // The delay after the last key still belongs to the run, which therefore ends 25 ms after "b"
    // and not with it.
    scheduler->advance(0.025);
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_FALSE(coordinator->isTyping());
    EXPECT_EQ(poster->begins, 1);
    EXPECT_EQ(poster->ends, 1);
    // Layout characters carry the display's key code.
    EXPECT_TRUE(poster->events[0].fromLayout);
    EXPECT_EQ(poster->events[0].keyCode, 38);
}

TEST_F(Harness, KeyDelayChangesApplyToLaterKeystrokes) {
    // A new key delay applies after the next key, while {DELAY 300} adds a single pause. From the
    // first "a" at 0: the second "a" at 25 ms, "b" 100 ms later at 125 ms, the last "a" after 100
    // + 300 ms at 525 ms.
    perform("a{DELAY=100}ab{DELAY 300}a{DELAY=0}");
    type();
    std::vector<double> downs;
    for (std::size_t i = 0; i < poster->events.size(); ++i) {
        // Key-ups are skipped and times are taken from the first event, which removes the start
        // delay.
        if (poster->events[i].keyDown) downs.push_back(poster->times[i] - poster->times[0]);
    }
    ASSERT_EQ(downs.size(), 4u);
    EXPECT_NEAR(downs[1], 0.025, 1e-9);
    EXPECT_NEAR(downs[2], 0.125, 1e-9);
    EXPECT_NEAR(downs[3], 0.525, 1e-9);
}

TEST_F(Harness, TargetChangeMidRunStopsAndKeepsTypedText) {
    perform("ab");
    scheduler->advance(0.5);
    // Same process, other window: that is enough to count as another target. "a" went out at 0.5 s
    // and the check before "b" stops the run.
    workspace->front = AutoTypeTarget{4242, "gedit", "Gedit", 0x400099, "other window"};
    type();
    EXPECT_EQ(poster->typedText(), "a");
    EXPECT_EQ(presentedCodes(), std::vector<Code>{Code::targetChanged});
    // The program comes back to the front to show the failure.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(poster->ends, 1);
}

TEST_F(Harness, ChecksMadeOnceBeforeTheFirstKey) {
    struct Case {
        std::string sequence;
        std::function<void(Harness&)> arrange;
        Code code;
        std::string text;
    };
    // In "a^z" and "a\x01" the first character could be typed, but the whole plan is checked
    // before any key. The last case must stay last, because the quit process and the missing front
    // window are not put back.
    const std::vector<Case> cases{
        {"a", [](Harness& h) { h.secureInput = true; }, Code::secureInputEnabled, ""},
        {"a^z", [](Harness&) {}, Code::shortcutUnavailable, "z"},
        {"a\x01", [](Harness&) {}, Code::characterUnavailable, "\x01"},
        {"a", [](Harness& h) { h.workspace->quit.insert(4242); h.workspace->front.reset(); }, Code::targetChanged, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sequence);
        presented.clear();
        secureInput = false;
        c.arrange(*this);
        perform(c.sequence);
        type();
        EXPECT_TRUE(poster->events.empty());
        ASSERT_EQ(presentedCodes(), std::vector<Code>{c.code});
        EXPECT_EQ(presented[0].text(), c.text);
        // The poster's run has not begun at this point, so there is nothing to end either.
        EXPECT_EQ(poster->begins, 0);
    }
}

TEST_F(Harness, FailedPostStopsTheRunAndReleasesModifiers) {
    layout.keys["A"] = {38, AutoTypeModifiers::shift()};
    poster->failAtAttempt = 4;  // a: 2 events; A: shift down, then its key-down fails
    perform("aAb");
    type();
    EXPECT_EQ(presentedCodes(), std::vector<Code>{Code::postingFailed});
    // The fifth attempt is the release of Shift, which the poster accepts again. Without it the
    // modifier would stay down in the target window.
    EXPECT_EQ(poster->events.back(), (AutoTypeKeyEvent{56, false, {}, true, std::nullopt, false}));
    EXPECT_EQ(poster->typedText(), "a");
    EXPECT_EQ(poster->ends, 1);
}

TEST_F(Harness, WaitsForHeldModifiersBoundedly) {
    poster->heldPolls = 3;
    perform("a");
    // Three held polls, 25 ms apart, move the first key from 0.500 s to 0.575 s; this stops 1 ms
    // short of it.
    scheduler->advance(0.5 + 0.025 * 3 - 0.001);
    EXPECT_TRUE(poster->events.empty());
    scheduler->advance(0.001);
    EXPECT_EQ(poster->typedText(), "a");
    type();

    poster->events.clear();
    poster->heldPolls = 1000;
    perform("b");
    type();
    EXPECT_EQ(poster->typedText(), "b");  // then typing starts anyway, the poster releases them
}

TEST_F(Harness, CancelDuringADelayEndsSilently) {
    perform("a{DELAY 5000}b");
    // "a" went out at 0.5 s, so the run is now inside the 5 s delay.
    scheduler->advance(1);
    coordinator->cancelTyping();
    // True at once, without draining a queue or moving the clock.
    EXPECT_FALSE(coordinator->isTyping());
    EXPECT_FALSE(coordinator->isRunning());
    // Runs past the end of the delay to show that the cancelled timer no longer types "b".
    type();
    EXPECT_EQ(poster->typedText(), "a");
    EXPECT_TRUE(presented.empty());
    EXPECT_EQ(poster->ends, 1);
    EXPECT_EQ(shown, 0);
}

TEST_F(Harness, SecondPerformWhileRunningOrAlertOpenDoesNothing) {
    holdAlert = true;
    // The entry has no field "x", so this run stops at an alert that stays open. An open alert
    // still counts as the run, so the next perform is dropped, not queued.
    perform("{S:x}");
    perform("a");
    type();
    EXPECT_TRUE(poster->events.empty());
    EXPECT_EQ(presented.size(), 1u);
    EXPECT_TRUE(coordinator->isRunning());
    closeAlert();
    EXPECT_FALSE(coordinator->isRunning());
}

// The window manager answers in its own time; the main queue must keep running meanwhile,
// and typing starts only once the answer (or the workspace's deadline) is in.
TEST_F(Harness, MainQueueRunsWhileActivationWaits) {
    // Another process in front, so the editor first has to be brought forward.
    const AutoTypeTarget elsewhere{77, "xterm", "XTerm", 0x500001, "shell"};
    struct Case {
        bool comesForward;
        std::string typed;
        std::vector<Code> failures;
    };
    for (const auto& c : std::vector<Case>{{true, "a", {}}, {false, "", {Code::targetChanged}}}) {
        presented.clear();
        poster->events.clear();
        hidden = 0;
        // Set again in each round, because the first case leaves the editor in front.
        workspace->front = elsewhere;
        workspace->holdActivation = true;
        perform("a");
        ASSERT_TRUE(coordinator->isActivating());
        int ranMeanwhile = 0;
        for (int i = 0; i < 3; ++i) mainQueue->post([&] { ++ranMeanwhile; });
        drain();
        // Well past the 0.5 s start delay: that delay begins with the answer, not with the
        // request.
        scheduler->advance(5);
        EXPECT_EQ(ranMeanwhile, 3);
        EXPECT_TRUE(poster->events.empty());
        EXPECT_FALSE(coordinator->isTyping());
        EXPECT_EQ(hidden, 0);

        workspace->answerActivation(c.comesForward);
        drain();
        EXPECT_FALSE(coordinator->isActivating());
        // The program hides once the answer is in, even when the target did not come forward.
        EXPECT_EQ(hidden, 1);
        type();
        EXPECT_EQ(poster->typedText(), c.typed);
        EXPECT_EQ(presentedCodes(), c.failures);
        EXPECT_FALSE(coordinator->isRunning());
    }
}

TEST_F(Harness, CancelledActivationNeverTypesItsPlan) {
    workspace->holdActivation = true;
    perform("a");
    // Moved out by hand, because the second activation would overwrite it in the workspace.
    auto firstAnswer = std::move(workspace->pendingActivation);
    coordinator->cancelTyping();
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_FALSE(coordinator->isActivating());

    // A later run is waiting when the first answer comes late: only the later plan is typed.
    perform("b");
    ASSERT_TRUE(coordinator->isActivating());
    // The editor is in front and the answer is positive, so the coordinator must tell by the run,
    // not by the workspace, that this answer is out of date. Otherwise "b" would be typed before
    // its own activation was answered.
    firstAnswer(true);
    drain();
    type();
    EXPECT_TRUE(poster->events.empty());
    EXPECT_TRUE(coordinator->isActivating());
    workspace->answerActivation();
    drain();
    type();
    EXPECT_EQ(poster->typedText(), "b");
    EXPECT_TRUE(presented.empty());
}

// A character typed through a lent key code waits on the run's timer when the poster asks,
// and only once, so a poster that keeps asking cannot stall the run.
TEST_F(Harness, UnmappedCharacterWaitsOnTheTimerOnce) {
    poster->unmappedWaits["\xC3\xA9"] = 40;
    // The literal is split because a hex escape takes in every hex digit that follows, and "a" is
    // one.
    perform("a\xC3\xA9" "a");
    scheduler->advance(0.5);
    ASSERT_EQ(poster->keyDownCount(), 1u);
    // The second character is due at 0.525 s and waits 40 ms more, until 0.565 s. This step stops
    // at 0.5635 s, the next one at 0.5655 s.
    scheduler->advance(0.0635);
    EXPECT_EQ(poster->keyDownCount(), 1u);
    scheduler->advance(0.002);
    ASSERT_EQ(poster->keyDownCount(), 2u);
    EXPECT_EQ(poster->events.back().text, std::optional<std::string>("\xC3\xA9"));
    // The map would answer 40 again each time, so a second question would put the key off once
    // more.
    EXPECT_EQ(poster->unmappedWaitQuestions, 1);
    type();
    EXPECT_EQ(poster->typedText(), "a\xC3\xA9" "a");
    EXPECT_FALSE(coordinator->isRunning());
}

}  // namespace
}  // namespace tessaly
