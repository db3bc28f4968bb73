#pragma once

#include <filesystem>
#include <string_view>

namespace tessaly::storage {

// The folder and settings suite that the application and the AutoFill process share.
struct AppGroup {
    static constexpr std::string_view identifier = "group.qx.lume.calvento.shared";
    // When set, names the container outright (each test process points it at a folder of its own).
    static constexpr const char* containerOverrideVariable = "CALVENTO_APP_GROUP_CONTAINER";

    // $XDG_DATA_HOME/Calvento/<identifier>, or the override; created 0700 when missing.
    // Read again at every call, so a changed environment is followed.
    static std::filesystem::path containerURL();

    // $XDG_DATA_HOME (absolute), else ~/.local/share.
    static std::filesystem::path dataHome();
    // The application's own documents folder: $XDG_DATA_HOME/Calvento/Documents.
    static std::filesystem::path documentsFolder();
};

}  // namespace tessaly::storage
