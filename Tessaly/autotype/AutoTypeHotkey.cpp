/*
 * Connects a global hotkey to the picker and the picker to the entry action. The constructor fills
 * the picker's environment from the platform callbacks and the current session, start() registers
 * the hotkey, and handleHotkey() passes each press on. If the picker leaves a request pending, the
 * service remembers which session it belongs to, and sessionDidChange() later adopts, drops or
 * resumes it.
 */
#include "Tessaly/autotype/AutoTypeHotkey.hpp"

#include "Tessaly/autotype/AutoTypeEntryAction.hpp"

namespace tessaly {

namespace {
bool isUnlocked(const DatabaseViewModel& session) {
    return session.state().kind == DatabaseViewModel::State::Kind::unlocked;
}
}  // namespace

// start() relies on weak_from_this(), which yields an empty pointer unless a shared_ptr owns the
// service, so it is created under one here.
std::shared_ptr<AutoTypeHotkeyService> AutoTypeHotkeyService::make(
    std::function<std::shared_ptr<DatabaseViewModel>()> currentSession, std::shared_ptr<AutoTypeCoordinator> coordinator,
    Platform platform) {
    return std::shared_ptr<AutoTypeHotkeyService>(
        new AutoTypeHotkeyService(std::move(currentSession), std::move(coordinator), std::move(platform)));
}

// Gives one database at most, and none if the session is missing, not unlocked or without a root
// group.
std::vector<AutoTypeDatabase> AutoTypeHotkeyService::unlockedDatabases(const std::shared_ptr<DatabaseViewModel>& session) {
    if (!session || !isUnlocked(*session)) return {};
    auto root = session->currentRootGroup();
    if (!root) return {};
    const auto& reference = session->databaseReference();
    return {AutoTypeDatabase{reference.id, reference.displayName(), std::move(root)}};
}

AutoTypeHotkeyService::AutoTypeHotkeyService(std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
                                             std::shared_ptr<AutoTypeCoordinator> coordinator, Platform platform)
    : currentSession_(std::move(currentSession)), coordinator_(std::move(coordinator)), platform_(std::move(platform)) {
    AutoTypePickerViewModel::Environment environment;
    environment.ownProcessIdentifier = platform_.ownProcessIdentifier;
    environment.frontmostApplication = platform_.frontmostApplication;
    environment.isRunning = platform_.isRunning;
    // The callbacks capture a copy of the session getter rather than this, and call it each time,
    // so they see the session current at that moment. The coordinator is held weakly, so the
    // picker doesn't keep it alive.
    auto sessions = currentSession_;
    environment.unlockedDatabases = [sessions] { return unlockedDatabases(sessions ? sessions() : nullptr); };
    environment.alwaysAsk = platform_.alwaysAsk;
    environment.presentForUnlock = platform_.presentForUnlock;
    environment.setPickerVisible = platform_.setPickerVisible;
    std::weak_ptr<AutoTypeCoordinator> coordinator_weak = coordinator_;
    environment.type = [sessions, coordinator_weak](const AutoTypeCandidate& candidate, const AutoTypeTarget& target) {
        auto session = sessions ? sessions() : nullptr;
        auto coordinator = coordinator_weak.lock();
        // Another database opened meanwhile: its entries are not the ones offered.
        if (!session || !coordinator || session->databaseReference().id != candidate.databaseID) return;
        AutoTypeEntryAction::perform(candidate.entryID, session, *coordinator, candidate.sequence, target);
    };
    environment.presentFailure = platform_.presentFailure;
    environment.beep = platform_.beep;
    environment.now = platform_.now;
    picker_ = std::make_shared<AutoTypePickerViewModel>(std::move(environment));
}

void AutoTypeHotkeyService::start() {
    // A second call must not register the hotkey twice.
    if (isStarted_) return;
    isStarted_ = true;
    if (!platform_.registerRelease) return;
    // The registered callback may outlive the service; with a weak pointer it then does nothing.
    std::weak_ptr<AutoTypeHotkeyService> weak = weak_from_this();
    platform_.registerRelease([weak] {
        if (auto self = weak.lock()) self->handleHotkey();
    });
}

void AutoTypeHotkeyService::handleHotkey() {
    picker_->handleHotkey();
    if (!picker_->pendingRequest()) return;
    auto session = currentSession_ ? currentSession_() : nullptr;
    requestSession_ = session;
    // A separate flag is needed because an expired requestSession_ looks the same as a request
    // made with no session open.
    requestHasSession_ = session != nullptr;
}

void AutoTypeHotkeyService::sessionDidChange() {
    auto session = currentSession_ ? currentSession_() : nullptr;
    if (picker_->pendingRequest()) {
        // A request made with no session open adopts the first one that appears, even if still
        // locked, and is tied to it from then on.
        if (!requestHasSession_ && session) {
            requestSession_ = session;
            requestHasSession_ = true;
        } else if (requestHasSession_ && requestSession_.lock() != session) {
            // Its database was closed: the request must not open the picker over another one.
            picker_->dropPendingRequest();
            requestHasSession_ = false;
            requestSession_.reset();
        }
    }
    std::shared_ptr<DatabaseViewModel> unlocked = session && isUnlocked(*session) ? session : nullptr;
    // Only a change to unlocked resumes the request: a repeated call for the same unlocked session
    // does nothing, while locking clears unlockedSession_ so that the next unlock counts again.
    // The member is updated before resuming, so a nested call doesn't see the same unlock as new.
    bool becameUnlocked = unlocked && unlocked != unlockedSession_.lock();
    unlockedSession_ = unlocked;
    if (becameUnlocked) picker_->resumePendingRequest();
}

}  // namespace tessaly
