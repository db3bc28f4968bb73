#pragma once

// What the AutoFill tab shows, decided from the list's databases, the provider state and
// the Quick AutoFill setting. Turning the provider on writes the browsers' host manifests
// (DatabaseListViewModel::requestAutoFillEnable); the desktop has no settings page of its
// own for it, so the tab opens none.

#include <optional>
#include <string_view>
#include <vector>

#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly::ui::AutoFillSettings {

inline constexpr std::string_view statusLabel = "AutoFill Provider";
inline constexpr std::string_view quickAutoFillFooter =
    "Calvento suggests credentials from the databases selected below when a program asks Calvento to fill a "
    "password. Authentication is required when you choose a suggestion.";
inline constexpr std::string_view turnOnTitle = "Turn On AutoFill";
inline constexpr std::string_view notEnabledExplanation =
    "Calvento isn't enabled as an AutoFill provider yet. Turn it on to fill passwords in Chromium, Google Chrome, "
    "Brave, Microsoft Edge and Vivaldi.";
inline constexpr std::string_view enabledExplanation = "Calvento is enabled as an AutoFill provider.";
inline constexpr std::string_view hintNotEnabled =
    "These selections only take effect once Calvento is enabled as an AutoFill provider above.";
inline constexpr std::string_view hintNoneSelected = "AutoFill is on, but no databases are selected.";
inline constexpr std::string_view hintOneAtATime =
    "Calvento suggests from one database at a time \u2014 whichever you unlocked most recently. Unlock another "
    "selected database to switch which entries appear.";
inline constexpr std::string_view clearMessage =
    "This removes all suggestions from AutoFill. Suggestions return the next time you unlock each database that has "
    "AutoFill turned on.";

// "—" while undetermined (not a translated text), "On" or "Off".
std::string_view statusText(std::optional<bool> providerEnabled);
std::optional<std::string_view> statusExplanation(std::optional<bool> providerEnabled);
// "Turn On AutoFill" shows only while the provider is known to be off.
bool offersTurnOn(std::optional<bool> providerEnabled);
// The hints under the database toggles, in order.
std::vector<std::string_view> databaseHints(std::optional<bool> providerEnabled, bool quickAutoFillEnabled,
                                            const std::vector<DatabaseReference>& databases);

}  // namespace tessaly::ui::AutoFillSettings
