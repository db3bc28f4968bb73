/*
 * Builds and reads bookmarks, byte records of a file's device, inode and absolute path, and looks
 * files up in the freedesktop Trash. Bookmark::create writes the record. Bookmark::resolve checks
 * its form, compares the recorded identity with what now lies at the path, and on a mismatch tries
 * the candidates of Trash::trashedLocations. Both Trash methods get their folders from
 * trashFoldersFor.
 */
#include "Tessaly/storage/Bookmark.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t magic[] = {'C', 'V', 'B', 'M', 1};
// Five magic bytes and two 8-byte numbers, so the path text starts at offset 21.
constexpr std::size_t headerSize = sizeof magic + 16;

// Least significant byte first, whatever the machine's own order: 0x0102 is stored as 02 01 and
// six zeros. getU64 reads the same order.
void putU64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t getU64(ByteView in, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    return v;
}

// The top folder of the volume holding path: the last ancestor on the same device.
fs::path volumeTop(const fs::path& path) {
    fs::path current = resolvedStandardPath(path);
    // A deleted file has no device number to read, so the climb starts from its nearest existing
    // ancestor.
    while (!existsNoFollow(current) && current.has_parent_path() && current != current.parent_path())
        current = current.parent_path();
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return "/";
    while (current.has_parent_path() && current != current.parent_path()) {
        struct stat parent {};
        // Another device number means that current is the mount point: with a volume at
        // /media/usb, /media/usb/a/b ends at /media/usb.
        if (::stat(current.parent_path().c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
        current = current.parent_path();
    }
    return current;
}

struct TrashFolder {
    fs::path folder;
    fs::path relativeTo;  // base of relative Path= entries (volume trashes)
};

// The home Trash and the two volume Trash forms that may hold files of path.
std::vector<TrashFolder> trashFoldersFor(const fs::path& path) {
    std::vector<TrashFolder> out;
    out.push_back({resolvedStandardPath(dataHome() / "Trash"), "/"});
    const fs::path top = volumeTop(path);
    const std::string uid = std::to_string(::getuid());
    struct stat st {};
    // $topdir/.Trash must be a real sticky folder, not a link, to be trusted.
    if (::lstat((top / ".Trash").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))
        out.push_back({top / ".Trash" / uid, top});
    out.push_back({top / (".Trash-" + uid), top});
    return out;
}

// Compares whole components, so /a/bc is not below /a/b, and the folder itself does not count.
bool isBelow(const fs::path& path, const fs::path& folder) {
    auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end() && p != path.end();
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A % without two hex digits after it is kept as text: "a%20b" becomes "a b", while "100%"
        // stays unchanged.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<std::string> trashInfoPath(const fs::path& infoFile) {
    std::ifstream in(infoFile);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        // A file with CRLF line ends would otherwise miss the section header and carry the \r into
        // the path.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("[")) {
            inSection = line == "[Trash Info]";
            continue;
        }
        if (inSection && line.starts_with("Path=")) return percentDecoded(std::string_view(line).substr(5));
    }
    return std::nullopt;
}

}  // namespace

Bytes Bookmark::create(const fs::path& url) {
    // The same normal form that trashedLocations compares with, so a bookmarked path can be
    // matched to a Trash record later.
    const fs::path absolute = fs::absolute(url).lexically_normal();
    const auto identity = lastingIdentity(absolute);
    if (!identity) throw BookmarkError(BookmarkErrorCode::fileNotFound, "The file \"" + absolute.filename().string() + "\" couldn’t be opened because there is no such file.");
    Bytes out(std::begin(magic), std::end(magic));
    putU64(out, identity->device);
    putU64(out, identity->inode);
    const std::string text = absolute.string();
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::optional<Bookmark::Resolved> Bookmark::resolve(ByteView data) {
    // The size must exceed the header, so a record with an empty path is refused too.
    if (data.size() <= headerSize || !std::equal(std::begin(magic), std::end(magic), data.begin())) return std::nullopt;
    const FileIdentity recorded{getU64(data, sizeof magic), getU64(data, sizeof magic + 8)};
    const fs::path path(std::string(data.begin() + headerSize, data.end()));
    // A zero byte would end the path early once it is passed on as a C string, naming a different
    // file.
    if (!path.is_absolute() || std::memchr(data.data() + headerSize, 0, data.size() - headerSize)) return std::nullopt;

    const auto atPath = lastingIdentity(path);
    if (atPath == recorded) return Resolved{path, false};
    // Our own saves keep the identity, so only a missing file or one that another program
    // put there (once: the caller then renews the bookmark) costs a search of the Trash.
    // The file itself moved into the Trash, also when another file took its name since.
    for (const auto& candidate : Trash::trashedLocations(path))
        if (lastingIdentity(candidate) == recorded) return Resolved{candidate, true};
    // The recorded file was not found in the Trash, so whatever now has its name is taken as its
    // replacement and marked stale.
    if (atPath) return Resolved{path, true};
    return std::nullopt;
}

bool Trash::contains(const fs::path& url) {
    // Both sides are resolved before comparing, so a link on the way to the Trash does not hide
    // the match.
    const fs::path resolved = resolvedStandardPath(url);
    for (const auto& trash : trashFoldersFor(resolved)) {
        const fs::path files = resolvedStandardPath(trash.folder / "files");
        if (isBelow(resolved, files)) return true;
    }
    return false;
}

std::vector<fs::path> Trash::trashedLocations(const fs::path& original) {
    std::vector<fs::path> out;
    const fs::path target = fs::absolute(original).lexically_normal();
    for (const auto& trash : trashFoldersFor(target)) {
        const fs::path info = trash.folder / "info";
        DIR* dir = ::opendir(info.c_str());
        // trashFoldersFor lists folders without checking that they exist, so a missing one is
        // simply passed over.
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            constexpr std::string_view suffix = ".trashinfo";
            if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
            const auto recorded = trashInfoPath(info / name);
            if (!recorded) continue;
            fs::path recordedPath(*recorded);
            // In a volume trash at /media/usb, Path=docs/a.db stands for /media/usb/docs/a.db.
            if (recordedPath.is_relative()) recordedPath = trash.relativeTo / recordedPath;
            if (recordedPath.lexically_normal() != target) continue;
            // The record and the trashed file share a name: info/a.db.trashinfo belongs to
            // files/a.db. The result is not checked for existence here; resolve does so by
            // comparing identities.
            const std::string stem = name.substr(0, name.size() - suffix.size());
            if (isPlainFileName(stem)) out.push_back(trash.folder / "files" / stem);
        }
        ::closedir(dir);
    }
    return out;
}

}  // namespace tessaly::storage
