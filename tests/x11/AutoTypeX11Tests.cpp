/*
 * Types into real windows on a test X display and compares the text that arrives, then checks
 * window activation, permission and the global hotkey against the same kind of server. The fixture
 * joins the real poster and workspace to a coordinator whose queue, workers, scheduler and clock
 * are driven by hand. type() starts a run, drains the queues and advances the clock until the
 * coordinator stops; failures collect in `presented`, and typed() reads the field back. Tests that
 * need a second keyboard user, a grab or an observer open their own connection to the display.
 */
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/x11/X11AutoTypeEnvironment.hpp"
#include "Tessaly/x11/X11AutoTypePoster.hpp"
#include "Tessaly/x11/X11Hotkey.hpp"
#include "Tessaly/x11/X11Workspace.hpp"
#include "X11TestSession.hpp"
#include "autotype/AutoTypeTestSupport.hpp"

// The header names a struct member `explicit`, a keyword in C++, so the word is renamed while it
// is read. The #undef must follow at once, or later uses of the keyword would be renamed too.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace tessaly {
namespace {

using Code = AutoTypeFailure::Code;

// The server answers with one bit per keycode, 32 bytes in all: keycode 50 is byte 6, bit 2. A
// failed query counts as "not down", so a test expecting a released key cannot tell the two apart.
bool keyDown(X11Connection& connection, xcb_keycode_t code) {
    auto* reply = xcb_query_keymap_reply(connection.get(), xcb_query_keymap(connection.get()), nullptr);
    bool down = reply && (reply->keys[code / 8] & (1u << (code % 8)));
    std::free(reply);
    return down;
}

// Asks for the left-hand keys and the level-three shift only. A keysym the current layout has no
// key for is skipped. The keyboard is built anew for each call, so keycodes are looked up afresh
// after a layout change.
bool anyModifierDown(X11Connection& connection) {
    X11Keyboard keyboard(connection);
    for (auto keysym : {XKB_KEY_Shift_L, XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_Super_L, XKB_KEY_ISO_Level3_Shift}) {
        auto code = keyboard.keycodeFor(keysym);
        if (code && keyDown(connection, *code)) return true;
    }
    return false;
}

// The locked modifiers alone, not those held or latched. A failed reply reads as 0, the same as no
// lock.
std::uint8_t lockedMods(X11Connection& connection) {
    auto* state = xcb_xkb_get_state_reply(connection.get(), xcb_xkb_get_state(connection.get(), XCB_XKB_ID_USE_CORE_KBD), nullptr);
    std::uint8_t mods = state ? state->lockedMods : 0;
    std::free(state);
    return mods;
}

// Sets locks as a user's Caps Lock or layout switch would. Only the bits in `affectMods` change,
// each to its value in `mods`; with 0 the modifier locks stay as they are. Without a `group` the
// layout group is left alone too, and the closing zeros leave the latches untouched.
void lockState(X11Connection& connection, std::uint8_t affectMods, std::uint8_t mods, std::optional<std::uint8_t> group) {
    // A client has to negotiate XKB on its connection before the server accepts its other XKB
    // requests. Doing so here lets any connection be passed in; the reply itself is not needed.
    std::free(xcb_xkb_use_extension_reply(connection.get(), xcb_xkb_use_extension(connection.get(), 1, 0), nullptr));
    connection.check(xcb_xkb_latch_lock_state_checked(connection.get(), XCB_XKB_ID_USE_CORE_KBD, affectMods, mods,
                                                      group.has_value(), group.value_or(0), 0, 0, 0),
                     "Locking the keyboard state");
}

struct X11AutoType : ::testing::Test {
    // Declared first so that it is destroyed last: the field, the poster and the workspace below
    // all use this display.
    testing::X11TestDisplay display;
    std::optional<testing::TestField> field;
    ManualClock clock;
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualWorkerPool> workers = std::make_shared<ManualWorkerPool>();
    // Shares `clock`, which must therefore be declared above it. Advancing the scheduler is what
    // moves the time that the coordinator reads through environment.now.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>(clock);
    std::shared_ptr<X11AutoTypePoster> poster;
    std::shared_ptr<X11Workspace> workspace;
    std::shared_ptr<testing::FakeSession> session = std::make_shared<testing::FakeSession>();
    std::shared_ptr<AutoTypeCoordinator> coordinator;
    std::vector<AutoTypeFailure> presented;
    KPGroupPtr root = KPGroup::make(Uuid::random(), "Root");
    KPEntry entry;
    AutoTypeTarget target;

    // The order matters: the field's window must exist before the workspace can make a target of
    // it, and the target must be in front before a run types into it. The ASSERTs end the setup
    // early, leaving `coordinator` null.
    void SetUp() override {
        field.emplace("Sign in");
        entry.id = Uuid::random();
        entry.username = "alice";
        entry.password = EncryptedValue::seal(std::string_view("P@ss w0rd!"), session->key);
        session->root = root;
        poster = std::make_shared<X11AutoTypePoster>(display.name(), scheduler);
        workspace = std::make_shared<X11Workspace>(static_cast<std::int32_t>(::getpid()), scheduler, display.name());
        workspace->start();
        auto fieldTarget = workspace->targetForWindow(field->window());
        ASSERT_TRUE(fieldTarget);
        target = *fieldTarget;
        ASSERT_TRUE(testing::bringForward(*workspace, target));

        // Starts from the real X11 environment and replaces only what would need a person or real
        // time: authentication, the failure alert and the clock.
        auto environment = x11AutoTypeEnvironment({poster, workspace}, mainQueue, workers, scheduler);
        environment.requiresAuthentication = [] { return false; };
        environment.presentFailure = [this](const AutoTypeFailure& failure, std::function<void()> done) {
            presented.push_back(failure);
            done();
        };
        environment.now = [this] { return clock.now(); };
        coordinator = AutoTypeCoordinator::make(std::move(environment));
    }

    // Starts a run and types it through; `between` runs after each keystroke's delay.
    void type(const std::string& sequence, const std::function<void(int)>& between = {}) {
        // The entry is copied into the tree here rather than in SetUp, so a test may still change
        // its password before calling type().
        root->entries = {entry};
        coordinator->perform(entry.id, session, sequence, target);
        // The sum runs both queues on every pass, where || would skip the workers whenever the
        // main queue had work. The loop ends once neither has any left, as each can hand work to
        // the other.
        while (mainQueue->runUntilIdle() + workers->runUntilIdle() > 0) {
        }
        // Each step is 25 ms of manual time, so the cap allows 2500 s before a run that never ends
        // is reported by the check below.
        for (int step = 0; coordinator->isRunning() && step < 100000; ++step) {
            scheduler->advance(0.025);
            if (between) between(step);
        }
        EXPECT_FALSE(coordinator->isRunning());
    }
    std::string typed() { return field->text(poster->connection()); }
};

TEST_F(X11AutoType, TypesTheDefaultSequenceIntoTheField) {
    type("{USERNAME}{TAB}{PASSWORD}{ENTER}");
    EXPECT_TRUE(presented.empty());
    // Tab and Enter show up in this field as characters, so their place in the sequence is checked
    // along with the text.
    EXPECT_EQ(typed(), "alice\tP@ss w0rd!\n");
    EXPECT_FALSE(anyModifierDown(poster->connection()));
}

TEST_F(X11AutoType, TypesIntoAQtLineEdit) {
#ifdef AUTOTYPE_QT_TEST_FIELD
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The platform variable is set before this line because the field is a process of its own and
    // inherits the environment at its start.
    testing::TestField qtField("Qt sign in", AUTOTYPE_QT_TEST_FIELD);
    auto qtTarget = workspace->targetForWindow(qtField.window());
    ASSERT_TRUE(qtTarget);
    target = *qtTarget;
    ASSERT_TRUE(testing::bringForward(*workspace, target));
    entry.password = EncryptedValue::seal(std::string_view("P@ss \u00E9\u20AC\u0436\U0001F600!"), session->key);
    type("x{CLEARFIELD}{USERNAME} {PASSWORD}");
    EXPECT_TRUE(presented.empty());
    const std::string expected = "alice P@ss \u00E9\u20AC\u0436\U0001F600!";
    EXPECT_EQ(qtField.waitForText(expected), expected);
    // The fixture's own field is still open behind the Qt one and must have received nothing.
    EXPECT_EQ(typed(), "");
#else
    GTEST_SKIP() << "Qt is not installed";
#endif
}

TEST_F(X11AutoType, CharactersOffTheLayoutArriveThroughSpareKeys) {
    type("\u00E9\u20AC\u0436\U0001F600 x{CLEARFIELD}ok{BS}K");
    EXPECT_TRUE(presented.empty());
    // CLEARFIELD wipes all that came before it, "ok" loses its k to the backspace, and K follows:
    // "oK".
    EXPECT_EQ(typed(), "oK");
    // A second run needs the spare keys again, after the first has finished with them. The field
    // is not cleared in between, so the new text follows "oK".
    type("\u00E9\u20AC\u0436\U0001F600 x");
    EXPECT_EQ(typed(), "oK\u00E9\u20AC\u0436\U0001F600 x");
}

TEST_F(X11AutoType, GermanLayoutWithLevelThreeAndDeadKeys) {
    display.setKeyboardLayout({"de"});
    const std::string text = "@\u20AC{[]}\\|~ \u00E4\u00F6\u00FC\u00DF ^`\u00B4 \u00E9 Zy";
    auto layout = poster->layout();
    ASSERT_TRUE(layout.find("@"));
    EXPECT_EQ(layout.find("@")->modifiers, AutoTypeModifiers::levelThree());
    EXPECT_EQ(layout.find("\u00E9"), nullptr);  // only a dead key composes it

    // Typed by way of the password because the text holds braces, which in a sequence would be
    // read as placeholders.
    entry.password = EncryptedValue::seal(text, session->key);
    type("{PASSWORD}");
    for (const auto& failure : presented) ADD_FAILURE() << failure.title() << ": " << failure.message();
    EXPECT_EQ(typed(), text);
    EXPECT_FALSE(anyModifierDown(poster->connection()));
}

TEST_F(X11AutoType, SecondLayoutGroupIsTheOneInEffect) {
    display.setKeyboardLayout({"us,ru"});
    // Groups count from 0, so 1 is the Russian layout. The zero mask leaves the modifier locks
    // alone.
    lockState(poster->connection(), 0, 0, 1);
    ASSERT_TRUE(poster->layout().find("\u0436"));
    // The Latin q has no key in the group in effect, yet the run below must still deliver it.
    EXPECT_EQ(poster->layout().find("q"), nullptr);
    type("\u0436\u0416q1");
    EXPECT_TRUE(presented.empty());
    EXPECT_EQ(typed(), "\u0436\u0416q1");
}

TEST_F(X11AutoType, CapsLockIsClearedForTheRunAndRestored) {
    lockState(poster->connection(), XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK, std::nullopt);
    // With Caps Lock left on, the letters would arrive with their case swapped, as "Ab1".
    type("aB1");
    EXPECT_EQ(typed(), "aB1");
    EXPECT_TRUE(lockedMods(poster->connection()) & XCB_MOD_MASK_LOCK);
}

TEST_F(X11AutoType, HeldControlIsWaitedForThenReleased) {
    // Plays the person at the keyboard, on a connection separate from the poster's.
    X11Connection user(display.name());
    X11Keyboard keyboard(user);
    auto control = keyboard.keycodeFor(XKB_KEY_Control_L);
    ASSERT_TRUE(control);
    user.check(xcb_test_fake_input_checked(user.get(), XCB_KEY_PRESS, *control, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0),
               "press");
    type("abc");
    EXPECT_EQ(typed(), "abc");
    // Nothing in this test lets go of Control, so finding it up shows that the run released it.
    EXPECT_FALSE(keyDown(user, *control));
}

TEST_F(X11AutoType, KeyboardGrabbedByAnotherClientStopsBeforeTyping) {
    X11Connection other(display.name());
    auto* reply = xcb_grab_keyboard_reply(other.get(),
                                          xcb_grab_keyboard(other.get(), 0, other.root(), XCB_CURRENT_TIME,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                          nullptr);
    ASSERT_TRUE(reply && reply->status == XCB_GRAB_STATUS_SUCCESS);
    std::free(reply);
    type("abc");
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].code(), Code::secureInputEnabled);
    xcb_ungrab_keyboard(other.get(), XCB_CURRENT_TIME);
    other.sync();
    EXPECT_EQ(typed(), "");
}

TEST_F(X11AutoType, TargetChangingMidRunStops) {
    testing::TestField other("Other");
    auto otherTarget = workspace->targetForWindow(other.window());
    ASSERT_TRUE(otherTarget);
    // The window manager focuses a new window whenever it gets to mapping it: once the other
    // field is active it has, and it can no longer take the focus from the target mid-run.
    ASSERT_TRUE(testing::bringForward(*workspace, *otherTarget));
    ASSERT_TRUE(testing::bringForward(*workspace, target));
    type("abcdef", [&](int step) {
        // Steps count from 0, so this comes after the 22nd advance, at 0.55 s. A change to the
        // step length or to the typing delays moves the point and with it the expected "ab".
        if (step == 21) {
            ASSERT_TRUE(testing::bringForward(*workspace, *otherTarget));  // after the start delay and two keys
        }
    });
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].code(), Code::targetChanged);
    EXPECT_EQ(typed(), "ab");
    EXPECT_EQ(other.text(poster->connection()), "");
}

// Activation returns at once; the answer comes from the window manager's property change,
// read on the connection's events, or from the scheduler when the window never comes forward.
// No workspace waits in place: none is made without a scheduler.
static_assert(!std::is_constructible_v<X11Workspace, std::int32_t>);
static_assert(!std::is_constructible_v<X11Workspace, std::int32_t, std::optional<std::string>>);
TEST_F(X11AutoType, ActivationAnswersOnEventsOrAtTheDeadline) {
    EXPECT_THROW(X11Workspace(static_cast<std::int32_t>(::getpid()), nullptr, display.name()), std::invalid_argument);
    X11Workspace waiting(static_cast<std::int32_t>(::getpid()), scheduler, display.name());
    waiting.start();
    testing::TestField other("Other");
    auto otherTarget = waiting.targetForWindow(other.window());
    ASSERT_TRUE(otherTarget);
    ASSERT_TRUE(testing::bringForward(*workspace, *otherTarget));
    ASSERT_TRUE(testing::bringForward(*workspace, target));

    std::optional<bool> answer;
    waiting.activate(*otherTarget, [&](bool activated) { answer = activated; });
    // Waits up to 200 times 100 ms of real time. The manual scheduler stands still meanwhile, so
    // the answer can only come from events, not from the deadline.
    for (int i = 0; !answer && i < 200; ++i) {
        pollfd descriptor{waiting.fileDescriptor(), POLLIN, 0};
        ::poll(&descriptor, 1, 100);
        waiting.processEvents();
    }
    EXPECT_EQ(answer, std::optional<bool>(true));
    EXPECT_FALSE(waiting.isActivating());
    ASSERT_TRUE(waiting.frontmost());
    EXPECT_EQ(waiting.frontmost()->window, other.window());

    // A window the manager does not manage (never mapped) stays behind: the deadline answers.
    auto& connection = waiting.connection();
    xcb_window_t unmapped = xcb_generate_id(connection.get());
    xcb_create_window(connection.get(), XCB_COPY_FROM_PARENT, unmapped, connection.root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    connection.sync();
    AutoTypeTarget never;
    never.window = unmapped;
    answer.reset();
    waiting.activate(never, [&](bool activated) { answer = activated; });
    EXPECT_TRUE(waiting.isActivating());
    // No answer at 1.9 s and one at 2.1 s put the deadline between the two. Processing events in
    // between shows that none of them answers early.
    scheduler->advance(1.9);
    waiting.processEvents();
    EXPECT_FALSE(answer);
    scheduler->advance(0.2);
    EXPECT_EQ(answer, std::optional<bool>(false));
    EXPECT_FALSE(waiting.isActivating());

    // A window that is gone is answered at once.
    answer.reset();
    xcb_destroy_window(connection.get(), unmapped);
    connection.sync();
    // Neither the clock nor the event loop moves after this call, so the answer must come from
    // within it.
    waiting.activate(never, [&](bool activated) { answer = activated; });
    EXPECT_EQ(answer, std::optional<bool>(false));
}

TEST_F(X11AutoType, WorkspaceReadsTheActiveWindowAndRemembersThePreviousOne) {
    auto front = workspace->frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->window, field->window());
    EXPECT_EQ(front->bundleIdentifier, "autotype-field");
    EXPECT_EQ(front->name, "AutoTypeField");
    EXPECT_EQ(front->windowTitle, "Sign in");
    EXPECT_EQ(front->processIdentifier, field->pid());
    EXPECT_EQ(workspace->target(), front);
    EXPECT_TRUE(X11AutoTypePermission().isGranted());
    EXPECT_FALSE(X11AutoTypePermission([](const char* name) -> const char* {
                     return std::string_view(name) == "WAYLAND_DISPLAY" ? "wayland-0" : ::getenv(name);
                 }).isGranted());
}

// The three sessions the settings tell apart.
TEST(X11AutoTypeAvailability, XTestPresentMissingAndWayland) {
    {
        // The inner block ends this display before the one without XTEST starts.
        testing::X11TestDisplay display;
        EXPECT_EQ(X11AutoTypePermission().availability(), AutoTypeAvailability::allowed);
        EXPECT_EQ(X11AutoTypePermission([](const char* name) -> const char* {
                      return std::string_view(name) == "XDG_SESSION_TYPE" ? "wayland" : ::getenv(name);
                  }).availability(),
                  AutoTypeAvailability::needsX11Session);
    }
    testing::X11TestDisplay withoutXTest("640x480x24", {"-extension", "XTEST"});
    EXPECT_EQ(X11AutoTypePermission().availability(), AutoTypeAvailability::missingXTest);
    EXPECT_FALSE(X11AutoTypePermission().isGranted());
    EXPECT_EQ(X11AutoTypePermission([](const char* name) -> const char* {
                  return std::string_view(name) == "DISPLAY" ? "" : ::getenv(name);
              }).availability(),
              AutoTypeAvailability::needsX11Session);
}

// A poster ended mid-keystroke, by a signal it can handle or by one it cannot, leaves no
// modifier down.
TEST_F(X11AutoType, PosterKilledMidKeystrokeLeavesNoModifierDown) {
    // The guard outlives the poster's process: adopt it so that its end can be awaited.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        // The child writes a byte once its key is posted, so the parent's read returns only when
        // there is a keystroke to interrupt.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            // The child makes a poster of its own instead of using the fixture's, whose connection
            // it shares with the parent since the fork.
            X11AutoTypePoster dying(display.name(), nullptr, std::filesystem::path(AUTOTYPE_KEYGUARD));
            dying.post(AutoTypeKeyEvent{56, true, AutoTypeModifiers::shift(), true, std::nullopt, false});
            char c = 'x';
            [[maybe_unused]] auto n = ::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        pid_t guard = 0;
        // Reads the first process the child has started, which must happen before the child is
        // killed. If the list cannot be read, `guard` stays 0.
        std::ifstream("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children") >> guard;
        EXPECT_GT(guard, 0);
        X11Connection observer(display.name());
        X11Keyboard keyboard(observer);
        auto shift = *keyboard.keycodeFor(XKB_KEY_Shift_L);
        // Shift must be seen down first, or the final check would pass without anything having
        // been released.
        EXPECT_TRUE(keyDown(observer, shift));
        ::kill(child, signal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        // waitpid with 0 would wait for any child in the process group, not for the guard.
        if (guard > 0) {
            ::waitpid(guard, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // The guard's releases are written; each query is a round trip that lets the server read them.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (keyDown(observer, shift) && std::chrono::steady_clock::now() < deadline) {
        }
        EXPECT_FALSE(anyModifierDown(observer));
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(X11AutoType, HotkeyFiresOnReleaseInEveryLockStateAndReportsAGrabInUse) {
    X11Hotkey hotkey(display.name());
    int fired = 0;
    hotkey.setHandler([&] { ++fired; });
    X11Hotkey::Combination combination{XKB_KEY_t, AutoTypeModifiers::control() | AutoTypeModifiers::option()};
    ASSERT_EQ(hotkey.setCombination(combination), X11Hotkey::RegisterResult::registered);

    X11Connection user(display.name());
    X11Keyboard keyboard(user);
    auto press = [&](xkb_keysym_t keysym, bool down) {
        user.check(xcb_test_fake_input_checked(user.get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                                               *keyboard.keycodeFor(keysym), XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0),
                   "key");
    };
    auto pressCombination = [&] {
        press(XKB_KEY_Control_L, true);
        press(XKB_KEY_Alt_L, true);
        press(XKB_KEY_t, true);
        press(XKB_KEY_Alt_L, false);  // modifiers let go first: the release still counts
        press(XKB_KEY_t, false);
        press(XKB_KEY_Control_L, false);
        // First the server takes in the key events, then the hotkey's connection catches up with
        // what the server sent it, and only then are its events handled.
        user.sync();
        hotkey.connection().sync();
        hotkey.processEvents();
    };
    pressCombination();
    EXPECT_EQ(fired, 1);
    // X matches a key grab against the exact modifier state, so a grab for Ctrl+Alt alone would
    // miss the key while Caps Lock is on. The count going from 1 to 2 also shows that one press
    // fires once.
    lockState(user, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK, std::nullopt);
    pressCombination();
    EXPECT_EQ(fired, 2);

    X11Hotkey second(display.name());
    // `hotkey` still holds the combination on its own connection, so the server refuses it to a
    // second client.
    EXPECT_EQ(second.setCombination(combination), X11Hotkey::RegisterResult::inUse);
}

}  // namespace
}  // namespace tessaly
