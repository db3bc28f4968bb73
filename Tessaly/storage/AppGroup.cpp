/*
 * Works out the shared container and documents paths from the environment, falling back step by
 * step to the user's home. Only containerURL touches the disk, creating the container if needed;
 * the other functions just build paths.
 */
#include "Tessaly/storage/AppGroup.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

namespace {

std::filesystem::path homeFolder() {
    // An unset, empty or relative HOME is passed over in favour of the user database, then of the
    // root folder.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

}  // namespace

std::filesystem::path AppGroup::dataHome() {
    // The XDG rules ignore a relative value.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
    return homeFolder() / ".local" / "share";
}

std::filesystem::path AppGroup::documentsFolder() { return dataHome() / "Calvento" / "Documents"; }

std::filesystem::path AppGroup::containerURL() {
    std::filesystem::path container;
    if (const char* override = std::getenv(containerOverrideVariable); override && *override == '/')
        container = override;
    else
        container = dataHome() / "Calvento" / std::string(identifier);
    // A container that already exists keeps the permissions it has; only a newly created one gets
    // 0700.
    if (!isDirectory(container)) {
        try {
            createDirectories(container);
            ::chmod(container.c_str(), 0700);
        } catch (const FileError&) {
            // The writer that then fails inside it reports the failure.
        }
    }
    // Returned even when creating it failed, so a caller cannot take the path as proof that the
    // folder exists.
    return container;
}

}  // namespace tessaly::storage
