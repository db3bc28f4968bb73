/*
 * Chooses the base folders for stored data, each with a fallback. The app group container is
 * preferred, else a per-user temporary folder such as /tmp/calvento-1000; documents lie under the
 * data home.
 */
#include "Tessaly/storage/Container.hpp"

#include <pwd.h>
#include <unistd.h>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/settings/AppGroup.hpp"

namespace tessaly::storage {

std::filesystem::path containerFolder() {
    if (auto container = AppGroup::containerURL()) return *container;
    std::error_code ec;
    auto fallback = std::filesystem::temp_directory_path(ec) / ("calvento-" + std::to_string(::getuid()));
    makeFolders(fallback);
    return fallback;
}

std::filesystem::path dataHome() {
    if (auto data = xdgDataHome()) return *data;
    // Asks the user database, so this step works without environment variables.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir) / ".local/share";
    return "/";
}

std::filesystem::path documentsFolder() { return dataHome() / "Calvento" / "Documents"; }

}  // namespace tessaly::storage
