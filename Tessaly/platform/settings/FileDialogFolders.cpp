/*
 * Picks the folder in which each kind of file dialog opens and records the folder of the file
 * chosen there. startFolder tries the stored folder, then the documents folder named in
 * user-dirs.dirs, then the home folder; the first two are tested on every call, so one that was
 * deleted or unmounted falls through to the next. remember writes raw bytes under the same
 * settingsKey that startFolder reads. Nothing is cached here between calls.
 */
#include "Tessaly/platform/settings/FileDialogFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Tessaly/platform/settings/AppGroup.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"

namespace tessaly::FileDialogFolders {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a failed lookup read as false instead of throwing. Relative paths
// are refused because they would resolve against the working folder.
bool isFolder(const fs::path& path) {
    std::error_code error;
    return path.is_absolute() && fs::is_directory(path, error);
}

// Without "." and ".." parts or a trailing "/".
fs::path tidy(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/home/a/Docs/" keeps its slash when normalised, which leaves an empty filename; parent_path
    // drops it. "/" has no relative part and stays as it is.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// A value of user-dirs.dirs: "$HOME/…" or "/…" in double quotes, with backslash escapes,
// as xdg-user-dirs writes it; anything else is no value.
std::optional<fs::path> userDirValue(std::string_view text, const fs::path& home) {
    if (text.size() < 2 || text.front() != '"') return std::nullopt;
    std::string value;
    bool closed = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            // The escaped character is taken as it stands, so \" adds a quote instead of ending
            // the value.
            value += text[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    if (!closed) return std::nullopt;
    constexpr std::string_view homePrefix = "$HOME";
    if (value.compare(0, homePrefix.size(), homePrefix) == 0) {
        const std::string rest = value.substr(homePrefix.size());
        if (!rest.empty() && rest.front() != '/') return std::nullopt;  // $HOMEWORK is no $HOME
        // relative_path drops the leading "/", since joining an absolute path would replace home.
        // With home /home/a, "$HOME/Docs" gives /home/a/Docs and "$HOME" alone gives /home/a.
        return tidy(home / fs::path(rest).relative_path());
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return tidy(value);
}

std::optional<fs::path> xdgDocumentsDir(const fs::path& home) {
    const auto config = xdgConfigHome();
    if (!config) return std::nullopt;
    std::ifstream file(*config / "user-dirs.dirs");
    std::optional<fs::path> found;
    constexpr std::string_view name = "XDG_DOCUMENTS_DIR=";
    for (std::string line; std::getline(file, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, name.size(), name) != 0) continue;
        // The file is sourced by shells: a later line wins.
        if (auto value = userDirValue(std::string_view(line).substr(start + name.size()), home)) found = value;
    }
    return found;
}

}  // namespace

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && isFolder(home)) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // A zero return with a null result means the account has no entry. pw_dir points into buffer,
    // so it is turned into a path before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        isFolder(result->pw_dir))
        return result->pw_dir;
    return "/";
}

fs::path documentsFolder() {
    const fs::path home = homeFolder();
    if (auto documents = xdgDocumentsDir(home); documents && isFolder(*documents)) return *documents;
    return home;
}

std::string_view settingsKey(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::newDatabase:
            return "Tessaly.fileDialogFolder.newDatabase";
        case FileDialogKind::openDatabase:
            return "Tessaly.fileDialogFolder.openDatabase";
        case FileDialogKind::keyFile:
            return "Tessaly.fileDialogFolder.keyFile";
        case FileDialogKind::exportCopy:
            return "Tessaly.fileDialogFolder.exportCopy";
        case FileDialogKind::attachmentCopy:
            return "Tessaly.fileDialogFolder.attachmentCopy";
    }
    return "Tessaly.fileDialogFolder";
}

fs::path startFolder(FileDialogKind kind) {
    // Kept as bytes: a folder's name need not be text.
    if (const auto stored = UserDefaults::standard()->data(settingsKey(kind))) {
        const fs::path folder(std::string(stored->begin(), stored->end()));
        if (isFolder(folder)) return folder;
    }
    return documentsFolder();
}

void remember(FileDialogKind kind, const fs::path& chosenFile) {
    if (!chosenFile.is_absolute() || !chosenFile.has_relative_path()) return;
    // Tidying comes before the last part is cut off, so "/home/a/x/../b.kdbx" is remembered as
    // /home/a. This works on the text alone: links are not followed.
    const std::string folder = tidy(chosenFile).parent_path().string();
    UserDefaults::standard()->set(settingsKey(kind), SettingsValue(Bytes(folder.begin(), folder.end())));
}

}  // namespace tessaly::FileDialogFolders
