#pragma once

// Every user setting that several components read: its key, store, type and
// default. Nothing is cached; each read goes to the store and applies the
// default in code, and no read ever fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/model/PasswordGenerator.hpp"
#include "Tessaly/model/SettingsEnumerations.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly::SettingsService {

namespace Keys {
inline constexpr std::string_view autoLockTimeout = "Tessaly.autoLockTimeout";
inline constexpr std::string_view clipboardTimeout = "Tessaly.clipboardTimeout";
inline constexpr std::string_view macLockPolicy = "Tessaly.macLockPolicy";
inline constexpr std::string_view appearanceMode = "Tessaly.appearanceMode";
inline constexpr std::string_view passwordGeneratorOptions = "Tessaly.passwordGeneratorOptions";
inline constexpr std::string_view requireAuthenticationToCopyPasswords = "Tessaly.requireAuthenticationToCopyPasswords";
inline constexpr std::string_view autoTypeAlwaysAsk = "Tessaly.autoTypeAlwaysAsk";
inline constexpr std::string_view blockScreenCapture = "Tessaly.blockScreenCapture";
inline constexpr std::string_view quickAutoFillEnabled = "Tessaly.quickAutoFillEnabled";
inline constexpr std::string_view showDatabaseUsageStats = "Tessaly.showDatabaseUsageStats";
inline constexpr std::string_view blurWhenInactive = "Tessaly.blurWhenInactive";
inline constexpr std::string_view lockOnBackground = "Tessaly.lockOnBackground";
inline constexpr std::string_view legacySavedDatabaseFilename = "savedDatabaseFilename";

// Kept by other components in the same stores; their meaning belongs to them.
inline constexpr std::string_view autoUnlockWithFaceID = "Tessaly.autoUnlockWithFaceID";            // shared
inline constexpr std::string_view showWebsiteIcons = "Tessaly.showWebsiteIcons";                    // shared
inline constexpr std::string_view autoFillCopyTOTP = "Tessaly.autoFillCopyTOTP";                    // shared
inline constexpr std::string_view reopenLastEntryAfterUnlock = "Tessaly.reopenLastEntryAfterUnlock";
inline constexpr std::string_view browserExtensionEnabled = "Tessaly.browserExtensionEnabled";
inline constexpr std::string_view browserExtensionSettingDidChange = "Tessaly.browserExtensionSettingDidChange";
inline constexpr std::string_view sortOrder = "Tessaly.sortOrder";
inline constexpr std::string_view sortAscending = "Tessaly.sortAscending";
inline constexpr std::string_view autoFillTipDismissed = "Tessaly.autoFillTip.dismissed";
inline constexpr std::string_view macTransitionNoticePresented = "Tessaly.macTransitionNotice.presented";
inline constexpr std::string_view whatsNewPresentedVersions = "Tessaly.whatsNew.presentedVersions";
inline constexpr std::string_view cloudAccounts = "Tessaly.cloudAccounts";
inline constexpr std::string_view reviewPromptActionCount = "Tessaly.reviewPrompt.actionCount";  // removed at start
inline constexpr std::string_view reviewPromptHasPrompted = "Tessaly.reviewPrompt.hasPrompted";  // removed at start
inline constexpr std::string_view captureBlockingDidChange = "Tessaly.captureBlockingDidChange";
inline constexpr std::string_view activeAutoFillDatabaseID = "activeAutoFillDatabaseID";          // shared
inline constexpr std::string_view databaseListMigrationVersion = "databaseListMigrationVersion";  // shared
inline constexpr std::string_view savedDatabaseBookmark = "savedDatabaseBookmark";                // shared
}  // namespace Keys

// A stored generator length above this (possibly written by the other process) reads
// as this; every other stored length and choice of classes is used as it is.
inline constexpr std::int64_t maximumGeneratorLength = PasswordGenerator::maximumLength;

// The application's own store.
std::shared_ptr<SettingsStore> standardDefaults();
// The app-group suite, created afresh for each access; the standard store when
// the suite cannot be had.
std::shared_ptr<SettingsStore> sharedDefaults();

// Boolean readings for the other components' keys as well.
// Rule A: absent gives the default, anything stored its platform Boolean reading.
bool readBoolRuleA(const SettingsStore& store, std::string_view key, bool defaultValue);
// Rule B: only a Boolean or the number 0 or 1 counts; anything else is the default.
bool readBoolRuleB(const SettingsStore& store, std::string_view key, bool defaultValue);

AutoLockTimeout autoLockTimeout();
void setAutoLockTimeout(AutoLockTimeout value);
// Taken over from the standard store into the shared suite at the first read.
ClipboardTimeout clipboardTimeout();
MacLockPolicy macLockPolicy();
AppearanceMode appearanceMode();
void setAppearanceMode(AppearanceMode value);
PasswordGenerator::Options passwordGeneratorOptions();
void setPasswordGeneratorOptions(const PasswordGenerator::Options& options);

bool requireAuthenticationToCopyPasswords();
bool autoTypeAlwaysAsk();
bool blockScreenCapture();
bool quickAutoFillEnabled();
bool showDatabaseUsageStats();
bool blurWhenInactive();
bool lockOnBackground();

// Absent when missing, empty or not a text.
std::optional<std::string> legacySavedDatabaseFilename();

}  // namespace tessaly::SettingsService
