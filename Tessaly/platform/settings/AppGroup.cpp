#include "Tessaly/platform/settings/AppGroup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/log/Log.hpp"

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

// The user's own folder, closed to everyone else (no link in its place).
bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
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
    // Each test process may point the container at a folder of its own. It holds the list,
    // cached copies of databases, the queue and backups: a stray variable must not put them
    // where another user can read or replace them.
    if (const char* value = std::getenv("CALVENTO_APP_GROUP_CONTAINER"); !folder && value && value[0] == '/') {
        std::filesystem::path named(value);
        if (!makeFolders(named)) return std::nullopt;
        if (!isPrivateFolder(named)) {
            static const Logger log("storage");
            log.error("CALVENTO_APP_GROUP_CONTAINER names a folder that is not yours alone (owner and mode 0700 "
                      "needed); it is not used.");
            return std::nullopt;
        }
        return named;
    }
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
