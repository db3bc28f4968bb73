/*
 * Turns Auto-Type key events into XTest requests and records what is down so that it can be let go
 * again. A run goes from beginRun, which clears held modifiers and Caps Lock, through post, which
 * picks a key code and hands it to fake, to endRun, which releases the keys and arranges the
 * return of lent codes. fake keeps three records in step: pressed_ for endRun, signalRelease for
 * the signal handler, and the guard process's socket. Posting, starting and ending a run block the
 * terminating signals, so the handler cannot cut into a request.
 */
#include "Tessaly/x11/X11AutoTypePoster.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xtest.h>
// The header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/log/Log.hpp"

extern char** environ;

namespace tessaly {

namespace {

// What a terminating signal needs to release the keys a poster holds. Written only with
// the signals blocked; read by the handler.
struct SignalRelease {
    // Descriptor of the connection that posted last, or -1 when there is none and the handler
    // skips the releases. The record is shared by the whole process, so another poster's next
    // event replaces it.
    std::atomic<int> fd{-1};
    std::atomic<int> guard{-1};
    std::atomic<std::uint8_t> opcode{0};
    std::array<std::atomic<bool>, 256> down{};
};
SignalRelease signalRelease;
constexpr std::array<int, 4> releasedOnSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Builds each release by hand and writes it straight to the socket, since XCB's locks and buffers
// must not be touched from a signal handler. The guard then hears that the key is up.
void releaseOnSignal(int signal) {
    int fd = signalRelease.fd.load();
    std::uint8_t opcode = signalRelease.opcode.load();
    if (fd >= 0 && opcode != 0) {
        for (int code = 0; code < 256; ++code) {
            if (!signalRelease.down[static_cast<std::size_t>(code)].load()) continue;
            xcb_test_fake_input_request_t request{};
            request.major_opcode = opcode;
            request.minor_opcode = XCB_TEST_FAKE_INPUT;
            // X counts request lengths in units of four bytes: the 36 bytes of this request give
            // 9.
            request.length = sizeof request / 4;
            request.type = XCB_KEY_RELEASE;
            request.detail = static_cast<std::uint8_t>(code);
            [[maybe_unused]] auto written = ::write(fd, &request, sizeof request);
            if (int guard = signalRelease.guard.load(); guard >= 0) {
                const unsigned char record[2] = {0, static_cast<unsigned char>(code)};
                [[maybe_unused]] auto reported = ::send(guard, record, sizeof record, MSG_NOSIGNAL);
            }
        }
    }
    // With the default action back in place, the raised signal stays pending while this handler
    // runs and ends the process when it returns, so the parent sees the true cause of death.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void installSignalRelease() {
    // The static makes this happen once per process, however many posters are created.
    static const bool installed = [] {
        for (int signal : releasedOnSignals) {
            struct sigaction current {};
            sigaction(signal, nullptr, &current);
            // A program that ignores or handles the signal itself keeps its choice.
            if (current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = releaseOnSignal;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

// Keeps the handler from writing into the middle of a request of ours.
class SignalBlock {
public:
    // Works on the calling thread and saves its earlier mask. Blocks can therefore nest, as when
    // post calls fake: the inner one restores a mask that still blocks, and only the outermost
    // lets a pending signal through.
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : releasedOnSignals) sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Maps Auto-Type's own key codes, which are not X key codes, to key symbols. A code without an
// entry gives nullopt, and keycodeFor turns that into an error.
std::optional<xkb_keysym_t> keysymForCode(std::uint16_t code) {
    switch (code) {
        case 59: return XKB_KEY_Control_L;
        case 58: return XKB_KEY_Alt_L;
        case 56: return XKB_KEY_Shift_L;
        case 55: return XKB_KEY_Super_L;
        case 61: return XKB_KEY_ISO_Level3_Shift;
        case 48: return XKB_KEY_Tab;
        case 36: return XKB_KEY_Return;
        case 49: return XKB_KEY_space;
        case 51: return XKB_KEY_BackSpace;
        case 117: return XKB_KEY_Delete;
        case 114: return XKB_KEY_Insert;
        case 53: return XKB_KEY_Escape;
        case 126: return XKB_KEY_Up;
        case 125: return XKB_KEY_Down;
        case 123: return XKB_KEY_Left;
        case 124: return XKB_KEY_Right;
        case 115: return XKB_KEY_Home;
        case 119: return XKB_KEY_End;
        case 116: return XKB_KEY_Prior;
        case 121: return XKB_KEY_Next;
        default: break;
    }
    // The function keys' symbols are consecutive, so the position in the table is the offset from
    // F1: index 4 gives F5.
    for (std::size_t i = 0; i < AutoTypeKeyCodes::function.size(); ++i) {
        if (AutoTypeKeyCodes::function[i] == code) return XKB_KEY_F1 + static_cast<xkb_keysym_t>(i);
    }
    return std::nullopt;
}

}  // namespace

X11AutoTypePoster::X11AutoTypePoster(const std::optional<std::string>& display, std::shared_ptr<Scheduler> scheduler,
                                     std::optional<std::filesystem::path> keyGuard)
    : connection_(std::make_unique<X11Connection>(display)), scheduler_(std::move(scheduler)) {
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_->get(), &xcb_test_id);
    if (!xtest || !xtest->present) throw X11Error(X11ErrorCode::missingExtension, "The X display has no XTEST extension.");
    xtestOpcode_ = xtest->major_opcode;
    keyboard_ = std::make_unique<X11Keyboard>(*connection_);
    // Spares start with no symbol, which marks them as not lent. The list may be empty; then
    // characters outside the layout cannot be typed.
    for (auto code : keyboard_->spareKeycodes()) spares_.push_back({code});
    installSignalRelease();
    if (keyGuard) startGuard(*keyGuard);
}

X11AutoTypePoster::~X11AutoTypePoster() {
    // endRun may schedule a restore that captures `this`, so the timer is cancelled after it and
    // the spares are given back here at once, while the connection still exists.
    endRun();
    restoreTimer_.cancel();
    restoreSpares();
    // Another poster may have registered its own connection since; its record must stay.
    if (signalRelease.fd.load() == connection_->fileDescriptor()) {
        signalRelease.fd = -1;
        signalRelease.guard = -1;
    }
    // The guard writes to our connection once its socket ends: only after we are done with it.
    keyboard_.reset();
    connection_.reset();
    // Closing our end tells the guard that we are done, and waitpid then collects it so that no
    // zombie remains.
    if (guardSocket_ >= 0) ::close(guardSocket_);
    if (guardPid_ > 0) {
        while (::waitpid(guardPid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<std::filesystem::path> X11AutoTypePoster::defaultKeyGuard() {
    std::error_code error;
    // For a program at /opt/app/bin/program the folder is /opt/app/bin, so the candidates lie
    // there and under /opt/app/libexec. If the link cannot be read, only the path set at build
    // time is tried.
    auto folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    if (!error) {
        // The build tree keeps it beside the program; an installation under any prefix keeps
        // it in that prefix's libexec folder.
        for (const auto& candidate : {folder / "calvento-keyguard",
                                      folder.parent_path() / "libexec" / "calvento" / "calvento-keyguard"}) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    std::filesystem::path installed = CALVENTO_KEYGUARD_INSTALLED;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return std::nullopt;
}

// Starts the guard with the XTEST opcode as its argument, the X connection as descriptor 3 and the
// reporting socket as descriptor 4. A failure is only logged: guardSocket_ stays -1, reportToGuard
// does nothing, and typing works without the guard.
void X11AutoTypePoster::startGuard(const std::filesystem::path& program) {
    static const Logger log("autotype");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        log.error("The key guard could not be started: no socket pair.");
        return;
    }
    // Above the descriptors the guard receives, so that placing one cannot overwrite the other.
    int connection = ::fcntl(connection_->fileDescriptor(), F_DUPFD_CLOEXEC, 10);
    int report = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so they survive into the guard. Our own
    // end of the pair keeps it; if the guard inherited that end, it would never see the socket
    // close when we die.
    posix_spawn_file_actions_adddup2(&actions, connection, 3);
    posix_spawn_file_actions_adddup2(&actions, report, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a terminal's signals to ours must not end it before us.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string opcode = std::to_string(xtestOpcode_);
    std::string path = program.string();
    char* argv[] = {path.data(), opcode.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so a failed duplication is
    // expressed as EBADF to share the same error path.
    int failed = connection < 0 || report < 0 ? EBADF
                                               : posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (connection >= 0) ::close(connection);
    if (report >= 0) ::close(report);
    if (failed != 0) {
        ::close(pair[0]);
        log.error("The key guard could not be started: " + std::string(std::strerror(failed)));
        return;
    }
    guardSocket_ = pair[0];
    guardPid_ = pid;
}

void X11AutoTypePoster::reportToGuard(xcb_keycode_t code, bool down) noexcept {
    if (guardSocket_ < 0) return;
    // Two bytes per change: 1 for down or 0 for up, then the key code. Pressing code 38 sends {1,
    // 38}. MSG_NOSIGNAL keeps a guard that has died from ending us with SIGPIPE.
    const unsigned char record[2] = {static_cast<unsigned char>(down ? 1 : 0), code};
    while (::send(guardSocket_, record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

AutoTypeKeyboardLayout X11AutoTypePoster::layout() {
    SignalBlock block;
    keyboard_->refresh();
    return keyboard_->layout();
}

// Requires a key symbol for every scalar, so that post does not fail halfway through a character
// made of several.
bool X11AutoTypePoster::canTypeUnmapped(std::string_view character) const {
    if (character.empty() || spares_.empty()) return false;
    for (std::size_t i = 0; i < character.size();) {
        auto [scalar, next] = unicode::scalarAt(character, i);
        if (!keysymForScalar(scalar)) return false;
        i = next;
    }
    return true;
}

// Plays through lend() without changing anything: the same rotation from nextSpare_, but on a
// local index. The answer is the longest remaining hold among the codes that would be overwritten.
// With a hold of 50 ms, a code last used 20 ms ago gives 30.
std::int64_t X11AutoTypePoster::millisecondsBeforeUnmapped(std::string_view character) const {
    if (spares_.empty()) return 0;
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{0};
    std::vector<xkb_keysym_t> taken;
    std::size_t next = nextSpare_;
    // Walks the codes lend() would take for the character's scalars, in its order.
    for (std::size_t i = 0; i < character.size();) {
        auto [scalar, after] = unicode::scalarAt(character, i);
        i = after;
        auto keysym = keysymForScalar(scalar);
        if (!keysym) continue;
        // A symbol already on a spare, or taken earlier in this walk, is reused by lend() and
        // overwrites nothing, so it adds no wait.
        bool lent = std::find(taken.begin(), taken.end(), *keysym) != taken.end() ||
                    std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keysym == *keysym; });
        if (lent) continue;
        const Spare& spare = spares_[next];
        next = (next + 1) % spares_.size();
        taken.push_back(*keysym);
        // A spare with no symbol has no earlier key event that a target could still be looking up.
        if (spare.keysym == XKB_KEY_NoSymbol) continue;
        auto held = now - spare.lastUse;
        if (held < spareHold) longest = std::max(longest, spareHold - held);
    }
    if (longest.count() <= 0) return 0;
    // Rounded up, so the wait always covers the hold.
    return std::chrono::ceil<std::chrono::milliseconds>(longest).count();
}

// Sends one key event and waits for the server's verdict, throwing if it is refused. The marks are
// set before a press and cleared after a confirmed release, so a key can be marked without being
// down, which costs only a needless release.
void X11AutoTypePoster::fake(xcb_keycode_t code, bool down) {
    SignalBlock block;
    signalRelease.fd = connection_->fileDescriptor();
    signalRelease.opcode = xtestOpcode_;
    signalRelease.guard = guardSocket_;
    // Marked before the press, so a signal or a kill right after it still releases the key.
    if (down) {
        signalRelease.down[code] = true;
        reportToGuard(code, true);
    }
    auto cookie = xcb_test_fake_input_checked(connection_->get(), down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                              XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    try {
        connection_->check(cookie, "Posting a key event");
    } catch (...) {
        if (!down) signalRelease.down[code] = false;
        throw;
    }
    if (down) {
        pressed_.insert(code);
    } else {
        pressed_.erase(code);
        signalRelease.down[code] = false;
        reportToGuard(code, false);
    }
}

void X11AutoTypePoster::setSymbol(xcb_keycode_t code, xkb_keysym_t keysym) {
    // The same symbol fills the plain and the shifted level, so the character comes out the same
    // with or without Shift.
    std::array<xcb_keysym_t, 2> syms{keysym, keysym};
    connection_->check(xcb_change_keyboard_mapping_checked(connection_->get(), 1, code, 2, syms.data()),
                       "Changing the keyboard map");
}

// Returns the code that already carries the symbol, else overwrites the next spare in rotation.
// With three spares, the fourth new symbol takes the first one's code. Reuse also means that a
// key's release finds the code of its press.
xcb_keycode_t X11AutoTypePoster::lend(xkb_keysym_t keysym) {
    auto now = std::chrono::steady_clock::now();
    for (auto& spare : spares_) {
        if (spare.keysym == keysym) {
            spare.lastUse = now;
            return spare.code;
        }
    }
    if (spares_.empty()) throw X11Error(X11ErrorCode::requestFailed, "No key code is free for a character.");
    Spare& spare = spares_[nextSpare_];
    nextSpare_ = (nextSpare_ + 1) % spares_.size();
    // A code lent within the hold is taken over only when the run did not wait for it (see
    // millisecondsBeforeUnmapped): the poster itself never blocks the main thread.
    setSymbol(spare.code, keysym);
    spare.keysym = keysym;
    // Read again because the mapping change waits for the server; the hold counts from when the
    // symbol is in place.
    spare.lastUse = std::chrono::steady_clock::now();
    return spare.code;
}

xcb_keycode_t X11AutoTypePoster::keycodeFor(const AutoTypeKeyEvent& event) {
    // Events built from layout() already carry an X key code; the others carry Auto-Type's own
    // code and go through a symbol, borrowing a spare if the keyboard has no key for it.
    if (event.fromLayout) return static_cast<xcb_keycode_t>(event.keyCode);
    auto keysym = keysymForCode(event.keyCode);
    if (!keysym) throw X11Error(X11ErrorCode::requestFailed, "Unknown key.");
    if (auto code = keyboard_->keycodeFor(*keysym)) return *code;
    return lend(*keysym);
}

void X11AutoTypePoster::post(const AutoTypeKeyEvent& event) {
    SignalBlock block;
    if (!event.fromLayout && event.keyCode == 0) {
        // A character the layout lacks: each of its scalars through a lent key code.
        if (!event.keyDown || !event.text) return;
        for (std::size_t i = 0; i < event.text->size();) {
            auto [scalar, next] = unicode::scalarAt(*event.text, i);
            i = next;
            auto keysym = keysymForScalar(scalar);
            if (!keysym) throw X11Error(X11ErrorCode::requestFailed, "A character has no key symbol.");
            xcb_keycode_t code = lend(*keysym);
            fake(code, true);
            fake(code, false);
        }
        return;
    }
    fake(keycodeFor(event), event.keyDown);
}

std::vector<xcb_keycode_t> X11AutoTypePoster::modifierKeycodes() {
    std::vector<xcb_keycode_t> codes;
    auto cookie = xcb_get_modifier_mapping(connection_->get());
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_modifier_mapping_reply(connection_->get(), cookie, nullptr), &std::free);
    if (!reply) return codes;
    const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
    int perModifier = reply->keycodes_per_modifier;
    // The map holds eight rows of perModifier codes, with zeros in unused slots. With four per
    // modifier, row 2 covers indexes 8 to 11. A row's mask is 1 shifted by its number, so row 4
    // has mask 16.
    for (int modifier = 0; modifier < 8; ++modifier) {
        std::uint8_t mask = static_cast<std::uint8_t>(1u << modifier);
        if (mask == keyboard_->lockMask() || mask == keyboard_->numLockMask()) continue;
        for (int i = 0; i < perModifier; ++i) {
            xcb_keycode_t code = map[modifier * perModifier + i];
            if (code != 0) codes.push_back(code);
        }
    }
    return codes;
}

std::vector<xcb_keycode_t> X11AutoTypePoster::keysDown() {
    std::vector<xcb_keycode_t> down;
    std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> reply(
        xcb_query_keymap_reply(connection_->get(), xcb_query_keymap(connection_->get()), nullptr), &std::free);
    if (!reply) return down;
    // The keymap is a bit field with one bit per code, and X key codes start at 8. Code 50 is bit
    // 2 of byte 6.
    for (int code = 8; code < 256; ++code) {
        if (reply->keys[code / 8] & (1u << (code % 8))) down.push_back(static_cast<xcb_keycode_t>(code));
    }
    return down;
}

bool X11AutoTypePoster::modifiersHeld() {
    SignalBlock block;
    auto down = keysDown();
    for (auto code : modifierKeycodes()) {
        // Keys in pressed_ are our own, so only modifiers held by someone else count.
        if (!pressed_.contains(code) && std::find(down.begin(), down.end(), code) != down.end()) return true;
    }
    return false;
}

void X11AutoTypePoster::beginRun() {
    SignalBlock block;
    // A restore left over from the previous run would take symbols away in the middle of this one.
    // Codes still lent stay usable, and this run's end schedules their return.
    restoreTimer_.cancel();
    auto down = keysDown();
    for (auto code : modifierKeycodes()) {
        // A modifier the user still holds, perhaps from a shortcut, would otherwise change the
        // typed characters.
        if (std::find(down.begin(), down.end(), code) != down.end()) fake(code, false);
    }
    auto* state = xcb_xkb_get_state_reply(connection_->get(), xcb_xkb_get_state(connection_->get(), XCB_XKB_ID_USE_CORE_KBD), nullptr);
    std::uint8_t lock = keyboard_->lockMask() ? keyboard_->lockMask() : static_cast<std::uint8_t>(XCB_MOD_MASK_LOCK);
    capsWasLocked_ = state && (state->lockedMods & lock);
    std::free(state);
    if (capsWasLocked_) {
        // The first mask names the lock bits to change and the second their new values: lock with
        // 0 switches Caps Lock off, while endRun passes lock twice to switch it on again.
        connection_->check(xcb_xkb_latch_lock_state_checked(connection_->get(), XCB_XKB_ID_USE_CORE_KBD, lock, 0, 0, 0, 0, 0, 0),
                           "Turning Caps Lock off");
    }
}

void X11AutoTypePoster::endRun() noexcept {
    SignalBlock block;
    // fake erases from pressed_, so the loop walks a copy. A key that fails to release does not
    // keep the others from being tried.
    auto pressed = pressed_;
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
        try {
            fake(*it, false);
        } catch (...) {
        }
    }
    if (capsWasLocked_) {
        // Cleared before the request, so a second endRun, such as the destructor's, does not turn
        // Caps Lock on again.
        capsWasLocked_ = false;
        std::uint8_t lock = keyboard_->lockMask() ? keyboard_->lockMask() : static_cast<std::uint8_t>(XCB_MOD_MASK_LOCK);
        try {
            connection_->check(
                xcb_xkb_latch_lock_state_checked(connection_->get(), XCB_XKB_ID_USE_CORE_KBD, lock, lock, 0, 0, 0, 0, 0),
                "Turning Caps Lock on");
        } catch (...) {
        }
    }
    bool lent = std::any_of(spares_.begin(), spares_.end(), [](const Spare& s) { return s.keysym != XKB_KEY_NoSymbol; });
    if (!lent) return;
    if (scheduler_) {
        // The scheduler takes seconds: 50 ms becomes 0.05. The callback holds a bare `this`, which
        // is why the destructor must cancel the timer.
        restoreTimer_ = scheduler_->schedule(std::chrono::duration<double>(spareHold).count(), [this] { restoreSpares(); });
    } else {
        restoreSpares();
    }
}

void X11AutoTypePoster::restoreSpares() noexcept {
    SignalBlock block;
    for (auto& spare : spares_) {
        if (spare.keysym == XKB_KEY_NoSymbol) continue;
        try {
            setSymbol(spare.code, XKB_KEY_NoSymbol);
            // Reached only if the server accepted the change; after a failure the spare still
            // counts as lent, and the next restore tries it again.
            spare.keysym = XKB_KEY_NoSymbol;
        } catch (...) {
        }
    }
    nextSpare_ = 0;
}

}  // namespace tessaly
