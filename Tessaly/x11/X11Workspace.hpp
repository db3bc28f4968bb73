#pragma once

// The window in front and the one before this program, read from the window manager's
// _NET_ACTIVE_WINDOW, WM_CLASS and _NET_WM_NAME (else WM_NAME), watched through property
// changes on the root window. Also the two keyboard checks of a run: whether Auto-Type may
// post at all here, and whether another client holds a keyboard grab.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/autotype/AutoTypeTarget.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/x11/X11Connection.hpp"

namespace tessaly {

class X11Workspace final : public AutoTypeWorkspace {
public:
    // How long activation waits for the window manager to put the target in front.
    static constexpr std::chrono::milliseconds activationTimeout{2000};

    // `scheduler` holds the activation's deadline: activation never waits in place, so the
    // main thread never stops for the window manager. Throws std::invalid_argument without one.
    X11Workspace(std::int32_t ownProcessIdentifier, std::shared_ptr<Scheduler> scheduler,
                 const std::optional<std::string>& display = std::nullopt);
    ~X11Workspace() override;

    // Remembers what is in front now and starts watching activations.
    void start();
    // Handles what arrived from the server; the application calls it when the connection's
    // descriptor is readable.
    void processEvents();
    int fileDescriptor() const { return connection_.fileDescriptor(); }

    std::optional<AutoTypeTarget> target() override;
    std::optional<AutoTypeTarget> frontmost() override;
    bool isRunning(const AutoTypeTarget& target) override;
    // Sends the request and returns; the answer comes from processEvents() when the window
    // manager makes the target active, or from the scheduler at the deadline.
    void activate(const AutoTypeTarget& target, std::function<void(bool)> done) override;
    bool isActivating() const noexcept { return pending_.has_value(); }

    std::optional<AutoTypeTarget> targetForWindow(xcb_window_t window);
    X11Connection& connection() noexcept { return connection_; }

private:
    struct PendingActivation {
        xcb_window_t window;
        std::function<void(bool)> done;
        Timer deadline;
    };

    std::optional<xcb_window_t> activeWindow();
    void handle(xcb_generic_event_t* event);
    // False when the target is gone; true once the request went out.
    bool requestActivation(const AutoTypeTarget& target);
    void finishActivation(bool activated);

    X11Connection connection_;
    AutoTypeTargetTracker tracker_;
    xcb_atom_t netActiveWindow_;
    xcb_atom_t netWmName_;
    xcb_atom_t netWmPid_;
    xcb_atom_t utf8String_;
    std::shared_ptr<Scheduler> scheduler_;
    std::optional<PendingActivation> pending_;
};

// Granted on an X11 display with XTEST; refused on Wayland, where no program may type into
// another one or learn which one is in front.
class X11AutoTypePermission final : public AutoTypePermissionProviding {
public:
    explicit X11AutoTypePermission(std::function<const char*(const char*)> environment = ::getenv)
        : environment_(std::move(environment)) {}
    bool isGranted() override { return availability() == AutoTypeAvailability::allowed; }
    AutoTypeAvailability availability() override;
    bool requestAccess() override { return false; }
    void openSettings() override {}

    static bool isWaylandSession(const std::function<const char*(const char*)>& environment);

private:
    std::function<const char*(const char*)> environment_;
};

// While another client holds the keyboard, keystrokes would go to it: probe with a grab of
// our own, released at once.
bool keyboardGrabbedByAnotherClient(X11Connection& connection);

}  // namespace tessaly
