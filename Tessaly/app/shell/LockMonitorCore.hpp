#pragma once

// What the system's signals of the user stepping away become: one trigger callback, as
// the lock policy allows, a callback when the application becomes active, and user
// activity at most once per throttle interval. Qt-free; the desktop adapter feeds it.

#include <functional>
#include <optional>
#include <string_view>

#include "Tessaly/model/SettingsEnumerations.hpp"
#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"

namespace tessaly {

class LockMonitorCore {
public:
    enum class Trigger { screenLocked, screensaverStarted, systemWillSleep, sessionResignedActive, appResignedActive,
                         lastWindowClosed };
    static std::string_view rawValue(Trigger trigger) noexcept;

    static constexpr double activityThrottle = 2.0;

    struct Environment {
        // Read at every deactivation of the application.
        std::function<SettingsService::MacLockPolicy()> lockPolicy = [] { return SettingsService::macLockPolicy(); };
        const Clock* clock = &SystemClock::shared();
    };

    LockMonitorCore() : LockMonitorCore(Environment{}) {}
    explicit LockMonitorCore(Environment environment) : environment_(std::move(environment)) {}

    std::function<void(Trigger)> onLockTriggered;
    std::function<void()> onDidBecomeActive;
    std::function<void()> onUserActivity;

    // Screen lock, screensaver, sleep and session switch: whatever the policy.
    void systemTrigger(Trigger trigger);
    // The application became inactive: a trigger only under the "appDeactivates" policy, and
    // not while the application's own owner prompt is open.
    void applicationResignedActive();
    // polkit's agent is another program's window: while the application asks its owner, the
    // focus going there is not the user stepping away. Main thread; the calls pair up.
    static void ownerPromptOpened();
    static void ownerPromptClosed();
    static bool isOwnerPromptOpen();
    void applicationBecameActive();
    // A window closed; `remainingWindows` counts the others that still count as windows.
    void windowClosed(int remainingWindows);
    // One input event (button, key, modifier, wheel); forwarded at most every 2.0 s.
    void userActivity();

    // On the clock's uptime: a wall clock set back must not silence activity for hours.
    std::optional<double> lastActivityForwardedAt() const { return lastActivityForwardedAt_; }

private:
    void report(Trigger trigger);

    Environment environment_;
    std::optional<double> lastActivityForwardedAt_;
};

}  // namespace tessaly
