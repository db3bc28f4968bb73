#pragma once

// What the long-lived services do to the one open session: lock triggers, activation,
// user activity, pending-upload drains and the browser bridge's setting. Each handler reads
// the session at the moment it runs and keeps none alive. Qt-free.

#include <functional>
#include <optional>
#include <set>

#include "Tessaly/app/shell/AppRootModel.hpp"
#include "Tessaly/app/shell/LockMonitorCore.hpp"

namespace tessaly {

class ServiceWiring {
public:
    struct Environment {
        // Stops a running Auto-Type job; nothing when none runs.
        std::function<void()> cancelAutoType = [] {};
        // A drain of the pending uploads of every database.
        std::function<void()> drainPendingUploads = [] {};
        // "Tessaly.browserExtensionEnabled"; a missing key reads false.
        std::function<bool()> browserExtensionEnabled;
        std::function<void()> startBridge = [] {};
        std::function<void()> stopBridge = [] {};
        // Told whenever it changes whether sleep should wait for the lock (a database is
        // unlocked), and once at creation.
        std::function<void(bool)> sleepDelayWanted = [](bool) {};
    };

    ServiceWiring(AppRootModel& root, Environment environment);

    // Every trigger but the application's own deactivation stops Auto-Type; an unlocked
    // session is asked to lock as an automatic request (edits become a pending lock).
    void handleLockTrigger(LockMonitorCore::Trigger trigger);
    void handleDidBecomeActive();
    void handleUserActivity();
    // The list's drain found these databases drained (the open one reloads) or left
    // conflicted (the open one merges its pending uploads).
    void handleDatabasesDrained(const std::set<Uuid>& ids);
    void handleDatabasesConflicted(const std::set<Uuid>& ids);
    // The bridge listens exactly while the setting is on.
    void applyBrowserExtensionSetting();
    // Sleep may be delayed for the lock only while a session is unlocked.
    bool wantsSleepDelay() const;

    // The same start-up steps given to a lock monitor (each replaces what was there).
    void wire(LockMonitorCore& monitor);

private:
    DatabaseViewModel* openSession(const std::set<Uuid>& ids) const;

    void updateSleepDelay();

    AppRootModel& root_;
    Environment environment_;
    ObservationRegistrar::Subscription rootSubscription_;
    std::optional<bool> sleepDelayWanted_;
};

}  // namespace tessaly
