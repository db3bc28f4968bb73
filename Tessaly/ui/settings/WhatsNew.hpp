#pragma once

// The built-in release notes, and the setting that records whose notes were shown. A
// version matches only when it is exactly one of the catalogue's, so this program's own
// version, which none of them is, never shows a sheet.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly::ui {

enum class WhatsNewPlatform { iOS, macOS };

struct WhatsNewFeature {
    std::string id;
    std::string title;
    std::string detail;
    std::string systemImage;
    std::set<WhatsNewPlatform> platforms;

    bool operator==(const WhatsNewFeature&) const = default;
};

struct WhatsNewRelease {
    std::string version;
    std::vector<WhatsNewFeature> features;

    static constexpr std::string_view presentedVersionsKey = "Tessaly.whatsNew.presentedVersions";

    // The release's features for the platform, in table order; none for an unknown version
    // or one without features there.
    static std::optional<WhatsNewRelease> catalog(std::string_view version, WhatsNewPlatform platform);
    // The versions the catalogue knows, newest first.
    static std::vector<std::string_view> knownVersions();
    // Records the version; true when it was not recorded yet.
    static bool markPresented(std::string_view version, SettingsStore& defaults);

    bool operator==(const WhatsNewRelease&) const = default;
};

}  // namespace tessaly::ui
