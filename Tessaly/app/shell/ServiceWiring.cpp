/*
 * Connects the root model's session to the services around it: the lock monitor's callbacks,
 * upload results, the browser bridge and the sleep delay. The session is looked up at the time of
 * each event and not kept, so a handler acts on the one present then. The callbacks installed by
 * wire capture this, so the object must outlive the monitor's use of them.
 */
#include "Tessaly/app/shell/ServiceWiring.hpp"

#include "Tessaly/model/SettingsService.hpp"

namespace tessaly {

namespace {
using Kind = DatabaseViewModel::State::Kind;

bool isUnlocked(const std::shared_ptr<DatabaseViewModel>& session) {
    return session && session->state().kind == Kind::unlocked;
}
}  // namespace

ServiceWiring::ServiceWiring(AppRootModel& root, Environment environment)
    : root_(root), environment_(std::move(environment)) {
    // A function given by the caller is kept; the default reads the setting anew at each call.
    if (!environment_.browserExtensionEnabled) {
        environment_.browserExtensionEnabled = [] {
            return SettingsService::readBoolRuleA(*SettingsService::standardDefaults(),
                                                  SettingsService::Keys::browserExtensionEnabled, false);
        };
    }
    // "route" changes with every state change of the session, "session" with the session.
    rootSubscription_ = root_.registrar.observe([this](std::string_view property) {
        if (property == "route" || property == "session") updateSleepDelay();
    });
    // The session may already be unlocked before the first notification arrives.
    updateSleepDelay();
}

void ServiceWiring::updateSleepDelay() {
    bool wanted = wantsSleepDelay();
    // Route changes that leave the answer as it was end here, so the environment hears just the
    // changes.
    if (sleepDelayWanted_ == wanted) return;
    sleepDelayWanted_ = wanted;
    environment_.sleepDelayWanted(wanted);
}

void ServiceWiring::wire(LockMonitorCore& monitor) {
    monitor.onLockTriggered = [this](LockMonitorCore::Trigger trigger) { handleLockTrigger(trigger); };
    monitor.onDidBecomeActive = [this] { handleDidBecomeActive(); };
    monitor.onUserActivity = [this] { handleUserActivity(); };
}

void ServiceWiring::handleLockTrigger(LockMonitorCore::Trigger trigger) {
    // Losing focus is the one trigger that leaves Auto-Type running; it still asks for the lock
    // below.
    if (trigger != LockMonitorCore::Trigger::appResignedActive) environment_.cancelAutoType();
    if (const auto& session = root_.session(); isUnlocked(session)) session->requestLock(false);
}

void ServiceWiring::handleDidBecomeActive() {
    if (const auto& session = root_.session()) {
        // Cleared first, so handleAppActivityChange runs with no manual lock recorded.
        session->setDidManuallyLock(false);
        session->handleAppActivityChange();
        session->refreshSharedCache();
    }
    // Runs with or without a session.
    environment_.drainPendingUploads();
}

void ServiceWiring::handleUserActivity() {
    if (const auto& session = root_.session(); isUnlocked(session)) session->resetInactivityTimer();
}

// Null when there is no session or its database is not in ids. The pointer carries no ownership,
// so use it at once.
DatabaseViewModel* ServiceWiring::openSession(const std::set<Uuid>& ids) const {
    const auto& session = root_.session();
    if (!session || !ids.contains(session->databaseReference().id)) return nullptr;
    return session.get();
}

void ServiceWiring::handleDatabasesDrained(const std::set<Uuid>& ids) {
    if (auto* session = openSession(ids)) session->reloadFromStorage();
}

void ServiceWiring::handleDatabasesConflicted(const std::set<Uuid>& ids) {
    if (auto* session = openSession(ids)) session->mergePendingUploadsIfNeeded(true);
}

void ServiceWiring::applyBrowserExtensionSetting() {
    if (environment_.browserExtensionEnabled()) {
        environment_.startBridge();
    } else {
        environment_.stopBridge();
    }
}

bool ServiceWiring::wantsSleepDelay() const { return isUnlocked(root_.session()); }

}  // namespace tessaly
