#pragma once

// What the workspace shows of its session's saving: the overlay while a save runs, the
// "Changes not saved" banner while edits wait and no save runs (never both), the
// reconnect banner after a save that needs write access again, and the cloud-sync
// warning. Qt-free; the widgets in views/SavingChrome follow it.

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly::SavingChrome {

inline constexpr std::string_view savingTitle = "Saving changes...";
inline constexpr std::string_view savingDetail = "Calvento is writing the updated database securely.";
inline constexpr std::string_view savingAccessibilityLabel = "Saving changes";
inline constexpr std::string_view unsavedTitle = "Changes not saved";
inline constexpr std::string_view retrySaveTitle = "Retry Save";
inline constexpr std::string_view warningLabel = "Cloud sync warning";
inline constexpr std::string_view warningHint = "Shows why this database needs attention";
inline constexpr std::string_view warningAlertTitle = "Cloud Sync Needs Attention";
inline constexpr std::string_view warningAlertExplanation =
    "Calvento opened the cached copy for now. Cloud sync needs attention before this database can be refreshed from "
    "its provider.";

bool showsSavingOverlay(const DatabaseViewModel& session);
bool showsUnsavedBanner(const DatabaseViewModel& session);
bool showsReauthBanner(const DatabaseViewModel& session);

// The name of the database's cloud provider in the reconnect texts; "cloud" for a local
// database or a provider no kind knows.
std::string providerName(const DatabaseReference& reference);
std::string reauthMessage(std::string_view providerName);  // "Reconnect %1 to save changes."
std::string reconnectTitle(std::string_view providerName);  // "Reconnect %1"

// "Retry Save": a new save; what it throws becomes the session's saveError.
void retrySave(DatabaseViewModel& session);

// The warning's alert text: the message, two line breaks, then the explanation.
std::string warningAlertMessage(std::string_view message);

}  // namespace tessaly::SavingChrome
