/*
 * Backs the settings window: it holds a copy of every setting shown, writes changes to the
 * settings stores and runs the cloud sign-out. The value setters share one path: return if nothing
 * changed, update the copy, store it, run the hook if there is one, then notify "values". A
 * sign-out moves through three states: requestSignOut() fills pendingSignOut_, confirmSignOut()
 * moves the account to signingOut_ and starts the work, and finishSignOut() takes it out again and
 * records a failure if there was one. The alerts drive these same methods through handlers that
 * hold a bare pointer to the model, so the model must outlive them.
 */
#include "Tessaly/ui/settings/SettingsWindowModel.hpp"

#include <algorithm>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/session/SessionLocking.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/ui/settings/AutoFillSettings.hpp"

namespace tessaly::ui {

namespace Keys = SettingsService::Keys;

namespace {
std::shared_ptr<SettingsStore> standard() { return SettingsService::standardDefaults(); }
std::shared_ptr<SettingsStore> shared() { return SettingsService::sharedDefaults(); }

// One account, whatever name it shows now.
auto isAccount(const CloudAccount& account) {
    // The predicate keeps a reference to the account, so it must be used up before that account
    // goes away. Comparing provider and id alone lets an account match after its display name has
    // changed.
    return [&account](const CloudAccount& other) {
        return other.provider == account.provider && other.id == account.id;
    };
}

void call(const std::function<void()>& hook) {
    if (hook) hook();
}
}  // namespace

SettingsWindowModel::Environment SettingsWindowModel::Environment::live(
    std::function<std::shared_ptr<SessionEditing>()> current, std::function<std::shared_ptr<SessionLocking>()> locking) {
    Environment environment;
    // The hooks keep the getter rather than a session, so each call works on the session open at
    // that moment and does nothing, or answers false, when there is none.
    environment.isSessionUnlocked = [current] {
        auto session = current ? current() : nullptr;
        return session && session->state().kind == SessionEditing::State::Kind::unlocked;
    };
    environment.resetInactivityTimer = [locking] {
        if (auto session = locking ? locking() : nullptr) session->resetInactivityTimer();
    };
    environment.refreshAutoFillIdentities = [current] {
        auto session = current ? current() : nullptr;
        if (!session) return;
        // Hold the tree: the refresh may replace the session's own pointer.
        if (auto root = session->rootGroup()) session->refreshAutoFillIdentities(*root);
    };
    environment.setSessionSortOrder = [current](SortOrder order) {
        if (auto session = current ? current() : nullptr) session->setSortOrder(order);
    };
    environment.setSessionSortAscending = [current](bool ascending) {
        if (auto session = current ? current() : nullptr) session->setSortAscending(ascending);
    };
    environment.provider = [](std::string_view id) { return CloudProviderRegistry::provider(id); };
    return environment;
}

// Each value must be read from the store its setter writes to, since some keys live in the shared
// defaults and others in the standard ones. The three settings read directly here start as false
// when nothing usable is stored.
SettingsWindowModel::SettingsWindowModel(Environment environment)
    : environment_(std::move(environment)),
      autoLockTimeout_(SettingsService::autoLockTimeout()),
      macLockPolicy_(SettingsService::macLockPolicy()),
      clipboardTimeout_(SettingsService::clipboardTimeout()),
      autoUnlockWithFaceID_(SettingsService::readBoolRuleA(*shared(), Keys::autoUnlockWithFaceID, false)),
      blockScreenCapture_(SettingsService::blockScreenCapture()),
      blurWhenInactive_(SettingsService::blurWhenInactive()),
      quickAutoFillEnabled_(SettingsService::quickAutoFillEnabled()),
      showWebsiteIcons_(SettingsService::readBoolRuleA(*shared(), Keys::showWebsiteIcons, false)),
      showDatabaseUsageStats_(SettingsService::showDatabaseUsageStats()),
      appearanceMode_(SettingsService::appearanceMode()),
      sortOrder_(DatabaseViewModelTypes::storedSortOrder()),
      sortAscending_(DatabaseViewModelTypes::storedSortAscending()),
      requireAuthenticationToCopy_(SettingsService::requireAuthenticationToCopyPasswords()),
      reopenLastEntryAfterUnlock_(SettingsService::readBoolRuleA(*standard(), Keys::reopenLastEntryAfterUnlock, false)),
      cloudAccounts_(CloudAccountStore::load()) {}

SettingsWindowModel::~SettingsWindowModel() { *alive_ = false; }

void SettingsWindowModel::changed() { registrar.notify("values"); }

void SettingsWindowModel::setAutoLockTimeout(AutoLockTimeout value) {
    if (value == autoLockTimeout_) return;
    autoLockTimeout_ = value;
    // Stored before the timer is reset, so a hook that reads the timeout back finds the new one. A
    // locked or absent session has its timer left alone.
    SettingsService::setAutoLockTimeout(value);
    if (environment_.isSessionUnlocked && environment_.isSessionUnlocked()) call(environment_.resetInactivityTimer);
    changed();
}

void SettingsWindowModel::setMacLockPolicy(MacLockPolicy value) {
    if (value == macLockPolicy_) return;
    macLockPolicy_ = value;
    // Stored as the enumeration's raw text, not as a number, so the order of the enumerators does
    // not matter to stored settings.
    standard()->set(Keys::macLockPolicy, std::string(SettingsService::rawValue(value)));
    changed();
}

void SettingsWindowModel::setClipboardTimeout(ClipboardTimeout value) {
    if (value == clipboardTimeout_) return;
    clipboardTimeout_ = value;
    shared()->set(Keys::clipboardTimeout, std::string(SettingsService::rawValue(value)));
    changed();
}

void SettingsWindowModel::setAutoUnlockWithFaceID(bool value) {
    if (value == autoUnlockWithFaceID_) return;
    autoUnlockWithFaceID_ = value;
    shared()->set(Keys::autoUnlockWithFaceID, value);
    changed();
}

void SettingsWindowModel::setBlockScreenCapture(bool value) {
    if (value == blockScreenCapture_) return;
    blockScreenCapture_ = value;
    standard()->set(Keys::blockScreenCapture, value);
    // The notification carries no value, so it is posted after the write for listeners that read
    // the setting back.
    if (environment_.notifications) environment_.notifications->post(Keys::captureBlockingDidChange);
    changed();
}

void SettingsWindowModel::setBlurWhenInactive(bool value) {
    if (value == blurWhenInactive_) return;
    blurWhenInactive_ = value;
    standard()->set(Keys::blurWhenInactive, value);
    changed();
}

void SettingsWindowModel::setQuickAutoFillEnabled(bool value) {
    if (value == quickAutoFillEnabled_) return;
    quickAutoFillEnabled_ = value;
    shared()->set(Keys::quickAutoFillEnabled, value);
    // On: the open tree's suggestions; off: every database's go, with or without a session.
    call(value ? environment_.refreshAutoFillIdentities : environment_.enqueueRemoveAllIdentities);
    changed();
}

void SettingsWindowModel::setShowWebsiteIcons(bool value) {
    if (value == showWebsiteIcons_) return;
    showWebsiteIcons_ = value;
    shared()->set(Keys::showWebsiteIcons, value);
    changed();
}

void SettingsWindowModel::setShowDatabaseUsageStats(bool value) {
    if (value == showDatabaseUsageStats_) return;
    showDatabaseUsageStats_ = value;
    standard()->set(Keys::showDatabaseUsageStats, value);
    changed();
}

void SettingsWindowModel::setAppearanceMode(AppearanceMode value) {
    if (value == appearanceMode_) return;
    appearanceMode_ = value;
    SettingsService::setAppearanceMode(value);
    // The hook runs after the mode is stored and before this model's own observers hear of the
    // change.
    if (environment_.appearanceChanged) environment_.appearanceChanged(value);
    changed();
}

void SettingsWindowModel::setSortOrder(SortOrder value) {
    if (value == sortOrder_) return;
    sortOrder_ = value;
    standard()->set(Keys::sortOrder, std::string(rawValue(value)));
    // The stored order is what a later model reads at its start; the hook passes the same order to
    // the session that is open now.
    if (environment_.setSessionSortOrder) environment_.setSessionSortOrder(value);
    changed();
}

void SettingsWindowModel::setSortAscending(bool value) {
    if (value == sortAscending_) return;
    sortAscending_ = value;
    standard()->set(Keys::sortAscending, value);
    if (environment_.setSessionSortAscending) environment_.setSessionSortAscending(value);
    changed();
}

void SettingsWindowModel::setRequireAuthenticationToCopy(bool value) {
    if (value == requireAuthenticationToCopy_) return;
    requireAuthenticationToCopy_ = value;
    standard()->set(Keys::requireAuthenticationToCopyPasswords, value);
    changed();
}

void SettingsWindowModel::setReopenLastEntryAfterUnlock(bool value) {
    if (value == reopenLastEntryAfterUnlock_) return;
    reopenLastEntryAfterUnlock_ = value;
    standard()->set(Keys::reopenLastEntryAfterUnlock, value);
    changed();
}

// Clears the suggestions without touching quickAutoFillEnabled_, and does nothing when no removal
// hook was given.
void SettingsWindowModel::clearAutoFillEntries() { call(environment_.enqueueRemoveAllIdentities); }

Alert SettingsWindowModel::clearEntriesAlert() {
    Alert alert;
    alert.id = "settings.autofill.clear-confirmation";
    alert.title = "Clear AutoFill Entries?";
    alert.message = std::string(AutoFillSettings::clearMessage);
    alert.buttons = {{"Clear Entries", AlertButton::Role::destructive, false, [this] { clearAutoFillEntries(); }},
                     {"Cancel", AlertButton::Role::cancel, false, {}}};
    return alert;
}

Alert SettingsWindowModel::signOutAlert() {
    // The message is fixed when the alert is built, so requestSignOut() has to come first; without
    // a pending account the message stays unset.
    Alert alert;
    alert.id = "settings.cloud.signout.confirmation";
    alert.title = "Disconnect Cloud Account?";
    if (pendingSignOut_) alert.message = signOutMessage(*pendingSignOut_);
    alert.buttons = {{"Disconnect", AlertButton::Role::destructive, false, [this] { confirmSignOut(); }},
                     {"Cancel", AlertButton::Role::cancel, false, [this] { cancelSignOut(); }}};
    // confirmSignOut() needs the pending account, so the button's action has to run before this
    // handler. By then the account is no longer pending, and cancelling again leaves it that way.
    alert.onClose = [this] { cancelSignOut(); };
    return alert;
}

void SettingsWindowModel::setSelectedTab(SettingsTab tab) { setIfChanged(selectedTab_, tab, registrar, "selectedTab"); }

void SettingsWindowModel::reloadCloudAccounts() {
    // Replaces the whole list with what is stored, so accounts added or removed outside this model
    // are both picked up.
    setIfChanged(cloudAccounts_, CloudAccountStore::load(), registrar, "cloudAccounts");
}

void SettingsWindowModel::requestSignOut(const CloudAccount& account) {
    setIfChanged(pendingSignOut_, std::optional<CloudAccount>(account), registrar, "pendingCloudAccountSignOut");
}

void SettingsWindowModel::cancelSignOut() {
    setIfChanged(pendingSignOut_, std::optional<CloudAccount>(), registrar, "pendingCloudAccountSignOut");
}

void SettingsWindowModel::confirmSignOut() {
    if (!pendingSignOut_) return;
    // Copied because cancelSignOut() on the next line empties the optional it comes from. Clearing
    // it first also means that none of the early returns below leaves a request pending.
    CloudAccount account = *pendingSignOut_;
    cancelSignOut();
    // A second confirmation for an account whose sign-out is still running is dropped, so
    // signingOut_ holds an account at most once.
    if (isSigningOut(account)) return;
    // Dropbox, OneDrive and unknown kinds have no provider here: nothing is removed.
    auto provider = environment_.provider ? environment_.provider(account.provider) : nullptr;
    if (!provider) return reloadCloudAccounts();
    // Listed before the work starts: without a queue and workers the answer arrives inside
    // runOffMain, and finishSignOut() must find the account there to take it out.
    signingOut_.push_back(account);
    registrar.notify("signingOutAccounts");
    // Carries the result from the worker half to the main-queue half. It starts as false, so only
    // a provider that reports success counts as signed out.
    auto signedOut = std::make_shared<bool>(false);
    runOffMain(
        environment_.mainQueue, environment_.workers, alive_,
        [provider, id = account.id, signedOut] { *signedOut = provider->signOut(id); },
        [this, account, signedOut] { finishSignOut(account, *signedOut); });
}

bool SettingsWindowModel::isSigningOut(const CloudAccount& account) const {
    return std::any_of(signingOut_.begin(), signingOut_.end(), isAccount(account));
}

void SettingsWindowModel::finishSignOut(const CloudAccount& account, bool signedOut) {
    // The account passed in is the callback's own copy. A reference to an element of signingOut_
    // would not do, because erasing moves elements while the predicate still reads it.
    std::erase_if(signingOut_, isAccount(account));
    registrar.notify("signingOutAccounts");
    // The list is read again after a failure too, so it shows what is really stored and not what
    // the sign-out was meant to do.
    reloadCloudAccounts();
    if (signedOut) return;
    // The number rises before observers are told, so an alert built in answer to the notification
    // takes the number of this failure.
    ++signOutFailureID_;
    signOutFailure_ = account;
    registrar.notify("signOutFailure");
}

std::string SettingsWindowModel::signOutFailureMessage(const CloudAccount& account) {
    return "Calvento couldn\u2019t remove the password of " + account.displayName +
           " from the keyring, so the account is still connected. Make sure the keyring is unlocked, then try again.";
}

Alert SettingsWindowModel::signOutFailureAlert() {
    Alert alert;
    alert.id = "settings.cloud.signout.failed";
    alert.title = "Couldn\u2019t Sign Out";
    if (signOutFailure_) alert.message = signOutFailureMessage(*signOutFailure_);
    // Identifies the failure this alert was built for; the account would not do, as a second try
    // can fail for the same one.
    const auto shown = signOutFailureID_;
    alert.buttons = {{"Try Again", AlertButton::Role::normal, true,
                      [this, failed = signOutFailure_] {
                          if (!failed) return;
                          // Makes the account pending and confirms it in one go, so the retry
                          // takes the normal path without asking again.
                          requestSignOut(*failed);
                          confirmSignOut();
                      }},
                     {"Cancel", AlertButton::Role::cancel, false, {}}};
    // A failure of the try again is news of its own: only this one goes.
    alert.onClose = [this, shown] {
        // Say this alert was built for failure 1 and the retry failed as number 2 before it
        // closed: 1 differs from 2, so the newer failure stays for its own alert. If the retry
        // succeeded or is still running, the numbers match and failure 1 is cleared.
        if (shown != signOutFailureID_ || !signOutFailure_) return;
        signOutFailure_.reset();
        registrar.notify("signOutFailure");
    };
    return alert;
}

std::string SettingsWindowModel::signOutMessage(const CloudAccount& account) {
    return "Disconnect " + account.displayName + "? Calvento will keep any cached cloud databases until you remove them.";
}

}  // namespace tessaly::ui
