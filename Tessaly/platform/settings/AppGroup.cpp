#include "Tessaly/platform/settings/AppGroup.hpp"

#include <cstdlib>
#include <mutex>

#include "Tessaly/platform/AtomicFile.hpp"

namespace tessaly {
namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> containerOverride;

std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* fallback) {
    // The XDG rules ignore relative values.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> xdgConfigHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> xdgDataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> AppGroup::containerURL() {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(overrideMutex);
        folder = containerOverride;
    }
    // Each test process may point the container at a folder of its own.
    if (const char* value = std::getenv("CALVENTO_APP_GROUP_CONTAINER"); !folder && value && value[0] == '/')
        folder = std::filesystem::path(value);
    if (!folder) {
        auto data = xdgDataHome();
        if (!data) return std::nullopt;
        folder = *data / "Calvento" / std::string(identifier);
    }
    if (!makeFolders(*folder)) return std::nullopt;
    return folder;
}

void AppGroup::setContainerOverrideForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(overrideMutex);
    containerOverride = std::move(folder);
}

}  // namespace tessaly
