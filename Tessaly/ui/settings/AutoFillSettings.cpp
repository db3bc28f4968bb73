/*
 * Derives the tab's texts from its arguments alone and keeps no state. An undetermined provider is
 * not treated as off: it gives a dash, no explanation, no offer and no provider hint.
 */
#include "Tessaly/ui/settings/AutoFillSettings.hpp"

#include <algorithm>

namespace tessaly::ui::AutoFillSettings {

std::string_view statusText(std::optional<bool> providerEnabled) {
    if (!providerEnabled) return "\u2014";
    return *providerEnabled ? "On" : "Off";
}

std::optional<std::string_view> statusExplanation(std::optional<bool> providerEnabled) {
    if (!providerEnabled) return std::nullopt;
    return *providerEnabled ? enabledExplanation : notEnabledExplanation;
}

// An empty optional compares unequal to false, so only a known "off" makes the offer;
// !providerEnabled would test for the undetermined case instead.
bool offersTurnOn(std::optional<bool> providerEnabled) { return providerEnabled == false; }

std::vector<std::string_view> databaseHints(std::optional<bool> providerEnabled, bool quickAutoFillEnabled,
                                            const std::vector<DatabaseReference>& databases) {
    std::vector<std::string_view> hints;
    if (providerEnabled == false) hints.push_back(hintNotEnabled);
    if (quickAutoFillEnabled) {
        auto selected = std::count_if(databases.begin(), databases.end(),
                                      [](const DatabaseReference& reference) { return reference.autoFillEnabled; });
        // Exactly one selected database adds no hint. With the provider off and three selected,
        // the result is hintNotEnabled, then hintOneAtATime.
        if (selected == 0) hints.push_back(hintNoneSelected);
        if (selected >= 2) hints.push_back(hintOneAtATime);
    }
    return hints;
}

}  // namespace tessaly::ui::AutoFillSettings
