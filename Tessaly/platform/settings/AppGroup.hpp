#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tessaly {

// The folder the application and the AutoFill provider share.
struct AppGroup {
    static constexpr std::string_view identifier = "group.qx.lume.calvento.shared";

    // $XDG_DATA_HOME/Calvento/group.qx.lume.calvento.shared (created, owner-only), or the
    // test override, or $CALVENTO_APP_GROUP_CONTAINER when set; none when no data folder can be found or made.
    static std::optional<std::filesystem::path> containerURL();
    // Points the container somewhere else (tests); none restores the real one.
    static void setContainerOverrideForTesting(std::optional<std::filesystem::path> folder);
};

// $XDG_CONFIG_HOME and $XDG_DATA_HOME, falling back to ~/.config and ~/.local/share.
std::optional<std::filesystem::path> xdgConfigHome();
std::optional<std::filesystem::path> xdgDataHome();

}  // namespace tessaly
