/*
 * Turns desktop signals into three callbacks: lock triggers, activation and user activity. System
 * triggers pass straight through, while deactivation is filtered by the owner prompt count and the
 * lock policy, and activity by the clock. The prompt count belongs to the process, not to one
 * monitor.
 */
#include "Tessaly/app/shell/LockMonitorCore.hpp"

namespace tessaly {

std::string_view LockMonitorCore::rawValue(Trigger trigger) noexcept {
    switch (trigger) {
        case Trigger::screenLocked: return "screenLocked";
        case Trigger::screensaverStarted: return "screensaverStarted";
        case Trigger::systemWillSleep: return "systemWillSleep";
        case Trigger::sessionResignedActive: return "sessionResignedActive";
        case Trigger::appResignedActive: return "appResignedActive";
        case Trigger::lastWindowClosed: return "lastWindowClosed";
    }
    return "";
}

void LockMonitorCore::report(Trigger trigger) {
    if (onLockTriggered) onLockTriggered(trigger);
}

void LockMonitorCore::systemTrigger(Trigger trigger) { report(trigger); }

namespace {
int openOwnerPrompts = 0;
}  // namespace

void LockMonitorCore::ownerPromptOpened() { ++openOwnerPrompts; }

void LockMonitorCore::ownerPromptClosed() {
    // Stops at zero: a count of -1 would make the next opened prompt read as closed.
    if (openOwnerPrompts > 0) --openOwnerPrompts;
}

bool LockMonitorCore::isOwnerPromptOpen() { return openOwnerPrompts > 0; }

void LockMonitorCore::applicationResignedActive() {
    if (isOwnerPromptOpen()) return;
    if (environment_.lockPolicy() == SettingsService::MacLockPolicy::appDeactivates) report(Trigger::appResignedActive);
}

void LockMonitorCore::applicationBecameActive() {
    if (onDidBecomeActive) onDidBecomeActive();
}

void LockMonitorCore::windowClosed(int remainingWindows) {
    if (remainingWindows == 0) report(Trigger::lastWindowClosed);
}

void LockMonitorCore::userActivity() {
    double now = environment_.clock->uptime();
    // Only forwarded events move the timestamp, so constant input still gets through: of events at
    // 10.0, 11.0 and 12.0 the first and third are forwarded.
    if (lastActivityForwardedAt_ && now - *lastActivityForwardedAt_ < activityThrottle) return;
    lastActivityForwardedAt_ = now;
    if (onUserActivity) onUserActivity();
}

}  // namespace tessaly
