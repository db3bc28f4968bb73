#pragma once

// The settings window's state: the twelve application-wide settings the tabs edit, the
// connected cloud accounts, and the two toggles of the Security tab that keep their own
// key. Each value is read once, when the model is made; a setter that receives the value
// already held does nothing, and a real change writes its own key and then runs its side
// effect. Opening the window therefore never writes. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/SettingsEnumerations.hpp"
#include "Tessaly/platform/NotificationCenter.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/session/SessionTypes.hpp"
#include "Tessaly/storage/CloudModels.hpp"
#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {

class CloudProvider;
class SessionEditing;
class SessionLocking;

namespace ui {

enum class SettingsTab { security, autofill, display, cloud, about };

class SettingsWindowModel {
public:
    using SortOrder = DatabaseViewModelTypes::SortOrder;
    using AutoLockTimeout = SettingsService::AutoLockTimeout;
    using ClipboardTimeout = SettingsService::ClipboardTimeout;
    using MacLockPolicy = SettingsService::MacLockPolicy;
    using AppearanceMode = SettingsService::AppearanceMode;

    // What a change does beyond its own key. Every hook may be empty.
    struct Environment {
        // The open session, asked at each change: the window outlives a session.
        std::function<bool()> isSessionUnlocked;
        std::function<void()> resetInactivityTimer;
        // Republishes the session's suggestions from its tree when it has one.
        std::function<void()> refreshAutoFillIdentities;
        std::function<void(SortOrder)> setSessionSortOrder;
        std::function<void(bool)> setSessionSortAscending;
        // Queues the removal of every AutoFill suggestion behind what is queued already.
        std::function<void()> enqueueRemoveAllIdentities;
        // The desktop follows the theme at once.
        std::function<void(AppearanceMode)> appearanceChanged;
        // The provider of a stored provider id; none for kinds this build has none of.
        std::function<std::shared_ptr<CloudProvider>(std::string_view providerId)> provider;
        NotificationCenter* notifications = &NotificationCenter::defaultCenter();
        // Whether the desktop can keep the windows out of captures; Linux desktops cannot.
        bool canBlockScreenCapture = false;
        // A sign-out waits for the keyring: on the workers, answering on the main queue;
        // without them it runs at once.
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;

        // Hooks over whichever session `current` and `locking` (the same one, as its locking
        // role) return at the time of the change; the provider registry; no identity store and
        // no appearance hook.
        static Environment live(std::function<std::shared_ptr<SessionEditing>()> current,
                                std::function<std::shared_ptr<SessionLocking>()> locking);
    };

    explicit SettingsWindowModel(Environment environment);
    ~SettingsWindowModel();
    SettingsWindowModel(const SettingsWindowModel&) = delete;
    SettingsWindowModel& operator=(const SettingsWindowModel&) = delete;

    // Properties: "values", "cloudAccounts", "pendingCloudAccountSignOut", "signingOutAccounts",
    // "signOutFailure", "selectedTab".
    ObservationRegistrar registrar;

    AutoLockTimeout autoLockTimeout() const { return autoLockTimeout_; }
    MacLockPolicy macLockPolicy() const { return macLockPolicy_; }
    ClipboardTimeout clipboardTimeout() const { return clipboardTimeout_; }
    bool autoUnlockWithFaceID() const { return autoUnlockWithFaceID_; }
    bool blockScreenCapture() const { return blockScreenCapture_; }
    // The toggle rests where the desktop cannot block captures, and then shows off whatever
    // was stored: a checked toggle would claim a protection nobody gives.
    bool isBlockScreenCaptureAvailable() const { return environment_.canBlockScreenCapture; }
    bool showsBlockScreenCaptureOn() const { return isBlockScreenCaptureAvailable() && blockScreenCapture_; }
    bool blurWhenInactive() const { return blurWhenInactive_; }
    bool quickAutoFillEnabled() const { return quickAutoFillEnabled_; }
    bool showWebsiteIcons() const { return showWebsiteIcons_; }
    bool showDatabaseUsageStats() const { return showDatabaseUsageStats_; }
    AppearanceMode appearanceMode() const { return appearanceMode_; }
    SortOrder sortOrder() const { return sortOrder_; }
    bool sortAscending() const { return sortAscending_; }
    bool requireAuthenticationToCopy() const { return requireAuthenticationToCopy_; }
    bool reopenLastEntryAfterUnlock() const { return reopenLastEntryAfterUnlock_; }

    void setAutoLockTimeout(AutoLockTimeout value);
    void setMacLockPolicy(MacLockPolicy value);
    void setClipboardTimeout(ClipboardTimeout value);
    void setAutoUnlockWithFaceID(bool value);
    void setBlockScreenCapture(bool value);
    void setBlurWhenInactive(bool value);
    void setQuickAutoFillEnabled(bool value);
    void setShowWebsiteIcons(bool value);
    void setShowDatabaseUsageStats(bool value);
    void setAppearanceMode(AppearanceMode value);
    void setSortOrder(SortOrder value);
    void setSortAscending(bool value);
    void setRequireAuthenticationToCopy(bool value);
    void setReopenLastEntryAfterUnlock(bool value);

    // "Clear Entries" of the AutoFill tab: one removal of every suggestion, queued.
    void clearAutoFillEntries();
    // The confirmation before it.
    Alert clearEntriesAlert();

    SettingsTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(SettingsTab tab);

    // Cloud tab.
    const std::vector<CloudAccount>& cloudAccounts() const { return cloudAccounts_; }
    const std::optional<CloudAccount>& pendingCloudAccountSignOut() const { return pendingSignOut_; }
    // Each time the window comes on screen: accounts connected elsewhere appear.
    void reloadCloudAccounts();
    void requestSignOut(const CloudAccount& account);
    void cancelSignOut();
    // Signs the pending account out through its provider (none: nothing is removed) off the
    // main thread, then reloads the list. The account leaves the list only once its
    // password left the keyring; otherwise it stays, and signOutFailure names it.
    void confirmSignOut();
    static std::string signOutMessage(const CloudAccount& account);
    // The confirmation of the pending sign-out; closed in any way, nothing stays pending.
    Alert signOutAlert();
    // The accounts whose sign-out is running: their buttons wait.
    const std::vector<CloudAccount>& signingOutAccounts() const { return signingOut_; }
    bool isSigningOut(const CloudAccount& account) const;
    // The account the keyring kept, until its alert closes.
    const std::optional<CloudAccount>& signOutFailure() const { return signOutFailure_; }
    static std::string signOutFailureMessage(const CloudAccount& account);
    // "Try Again" runs the sign-out once more; closed in any way, the failure is gone.
    Alert signOutFailureAlert();

private:
    void changed();
    void finishSignOut(const CloudAccount& account, bool signedOut);

    Environment environment_;
    AutoLockTimeout autoLockTimeout_;
    MacLockPolicy macLockPolicy_;
    ClipboardTimeout clipboardTimeout_;
    bool autoUnlockWithFaceID_;
    bool blockScreenCapture_;
    bool blurWhenInactive_;
    bool quickAutoFillEnabled_;
    bool showWebsiteIcons_;
    bool showDatabaseUsageStats_;
    AppearanceMode appearanceMode_;
    SortOrder sortOrder_;
    bool sortAscending_;
    bool requireAuthenticationToCopy_;
    bool reopenLastEntryAfterUnlock_;
    SettingsTab selectedTab_ = SettingsTab::security;
    std::vector<CloudAccount> cloudAccounts_;
    std::optional<CloudAccount> pendingSignOut_;
    std::vector<CloudAccount> signingOut_;
    std::optional<CloudAccount> signOutFailure_;
    std::uint64_t signOutFailureID_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ui
}  // namespace tessaly
