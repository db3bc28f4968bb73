#pragma once

// Posts Auto-Type's key events through XTest on a connection of its own. Our key codes
// become keysyms and then the keyboard's key codes; characters the layout lacks are typed
// through a spare key code lent to their keysym for the run. Whatever it pressed is
// released on every way out: the end of a run, a failure, its destruction, a terminating
// signal, and (through a small guard process) SIGKILL or a crash.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Tessaly/autotype/AutoTypeKeyboard.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/x11/X11Connection.hpp"
#include "Tessaly/x11/X11Keyboard.hpp"

namespace tessaly {

class X11AutoTypePoster final : public AutoTypeEventPosting {
public:
    // A lent key code keeps its symbol at least this long, so a target that reads the
    // keyboard map late still sees the symbol its key event was typed with.
    static constexpr std::chrono::milliseconds spareHold{50};

    // `scheduler`, when given, restores lent key codes after the hold; else at the run's end.
    // `keyGuard` is the guard program; without one, keys held when the process is killed
    // stay down.
    explicit X11AutoTypePoster(const std::optional<std::string>& display = std::nullopt,
                               std::shared_ptr<Scheduler> scheduler = nullptr,
                               std::optional<std::filesystem::path> keyGuard = defaultKeyGuard());
    ~X11AutoTypePoster() override;

    void post(const AutoTypeKeyEvent& event) override;
    bool canTypeUnmapped(std::string_view character) const override;
    // What remains of the hold on the codes the character would take over.
    std::int64_t millisecondsBeforeUnmapped(std::string_view character) const override;
    bool modifiersHeld() override;
    void beginRun() override;
    void endRun() noexcept override;

    // The layout of the keyboard now (read afresh).
    AutoTypeKeyboardLayout layout();

    X11Connection& connection() noexcept { return *connection_; }

    // calvento-keyguard beside the running program, else where it is installed.
    static std::optional<std::filesystem::path> defaultKeyGuard();
    X11Keyboard& keyboard() noexcept { return *keyboard_; }

private:
    struct Spare {
        xcb_keycode_t code;
        xkb_keysym_t keysym = XKB_KEY_NoSymbol;
        std::chrono::steady_clock::time_point lastUse{};
    };

    void fake(xcb_keycode_t code, bool down);
    void startGuard(const std::filesystem::path& program);
    void reportToGuard(xcb_keycode_t code, bool down) noexcept;
    xcb_keycode_t keycodeFor(const AutoTypeKeyEvent& event);
    xcb_keycode_t lend(xkb_keysym_t keysym);
    void setSymbol(xcb_keycode_t code, xkb_keysym_t keysym);
    void restoreSpares() noexcept;
    // Key codes of the modifier keys other than the locks.
    std::vector<xcb_keycode_t> modifierKeycodes();
    std::vector<xcb_keycode_t> keysDown();

    std::unique_ptr<X11Connection> connection_;
    std::unique_ptr<X11Keyboard> keyboard_;
    std::shared_ptr<Scheduler> scheduler_;
    std::uint8_t xtestOpcode_ = 0;
    std::set<xcb_keycode_t> pressed_;
    std::vector<Spare> spares_;
    std::size_t nextSpare_ = 0;
    bool capsWasLocked_ = false;
    int guardSocket_ = -1;
    pid_t guardPid_ = -1;
    Timer restoreTimer_;
};

}  // namespace tessaly
