#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

struct stat;

namespace tessaly::storage {

namespace fs = std::filesystem;

enum class FileErrorCode {
    noSuchFile = 4,      // nothing is where a file was expected
    readUnknown = 256,   // the read ran but reported nothing
    readInvalidFileName = 258,  // the path names no file the caller may read (outside its folder)
    readUnsupportedScheme = 262,  // the location is not of a kind this read takes
    writeUnknown = 512,  // the write ran but reported nothing
    system,              // an operating-system failure; errorNumber() holds errno
    lockUnavailable,     // the cross-process lock could not be taken; errorNumber() holds errno
    writeFileExists = 516,  // another file took the place the write expected to fill or replace
};

// A failed file operation: the operation, the path and the system's reason.
class FileError : public TypedError<FileErrorCode> {
public:
    FileError(FileErrorCode code, std::string text, int errorNumber = 0)
        : TypedError(code, std::move(text)), errorNumber_(errorNumber) {}
    static FileError fromErrno(std::string_view action, const fs::path& path, int errorNumber);
    static FileError lockUnavailable(const fs::path& path, int errorNumber);
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// The most a whole-file read takes in; a larger file fails with EFBIG.
inline constexpr std::size_t maxReadableFileSize = std::size_t{1} << 30;

// Plain (uncoordinated) file access. Only regular files are read: the open never waits
// (a FIFO or a device fails at once), and anything else fails with EISDIR or EINVAL.
Bytes readWholeFile(const fs::path& path);
Bytes readFilePrefix(const fs::path& path, std::size_t maxBytes);
// The whole file handed to `consume` in pieces of at most 64 KiB, for a caller that needs
// its digest and not its bytes; fails as readWholeFile does.
void readFileInPieces(const fs::path& path, const std::function<void(ByteView)>& consume);

// Writes into a temporary file beside the destination, syncs it, renames it over the
// destination and syncs the folder. A replaced file keeps its permissions; a new one is 0600.
void writeFileAtomically(const fs::path& path, ByteView bytes);

// The same for the program's own files in the container: a symbolic link at the path is
// refused (FileError system ELOOP) instead of followed, so no link planted there redirects
// the write. Throws FileError.
void writeOwnFileAtomically(const fs::path& path, ByteView bytes);

// How a name found in a folder stands to the program's scratch files of `target` (a file
// name in that folder; empty: of any file, as in the program's own folders).
enum class ScratchName {
    none,
    marked,    // carries scratchMark: only the program gives such names
    // ".name." and six letters or digits, or 16 hex digits and "-N" (a folder: "..<16 hex>-N"):
    // the program's older names, which a user may give a file too (".Passwords.kdbx.backup").
    unmarked,
};
ScratchName scratchNameOf(std::string_view name, std::string_view target = {});

// What a clean-up can tell of a file under a scratch name. A place that cannot tell the owner,
// the permissions or the identity mark (an FTP server) leaves them unset; `start` reads the
// file's first scratchFileStartLength bytes (fewer in a shorter file; none when the read
// fails) and is called only when they decide.
inline constexpr std::size_t scratchFileStartLength = 8;
struct ScratchFileFacts {
    bool regularFile = true;
    std::optional<uid_t> owner;
    std::optional<mode_t> permissions;
    std::optional<std::uint64_t> size;
    std::optional<bool> carriesIdentity;  // carriesLastingIdentity
    std::function<std::optional<Bytes>()> start;
};

// The one test of "the program made this" before a scratch file goes: a regular file under a
// marked name. Under an unmarked name only the program's own kind of file: owned by this user,
// 0600 as the atomic writers make it, and empty, or a KDBX file that also carries the identity
// the writers give a file replacing another. A user's 0600 copy of the database named
// ".Passwords.kdbx.backup" has the same owner, mode and signature; a plain copy (cp) lacks
// that attribute.
bool isOwnScratchFile(ScratchName name, const ScratchFileFacts& facts);
// The facts of a local file from its lstat, its start read without following a link.
ScratchFileFacts scratchFileFacts(const fs::path& path, const struct stat& st);

// Removes the scratch copies that an atomic write of `file` leaves beside it when its writer
// is killed, once nobody has written them for maxAge seconds and isOwnScratchFile says so.
// Best effort: failures are ignored.
void removeStaleScratchCopies(const fs::path& file, double maxAgeSeconds) noexcept;

// The same for the hidden scratch files the program's writers leave in one of its own
// folders, of any file there, and the folders of replaceFilesTogether ("..<mark>-<token>-N"):
// their own scratch files go, then the folder when that leaves it empty. Best effort.
void removeStaleScratch(const fs::path& folder, double maxAgeSeconds) noexcept;
inline constexpr double staleContainerScratchAge = 86400;

// Creates the folder and every missing parent (new folders 0700). Throws FileError.
void createDirectories(const fs::path& path);

bool existsNoFollow(const fs::path& path) noexcept;  // something is there, a dangling link too
bool isDirectory(const fs::path& path) noexcept;

// Removes the file or folder with its content; nothing there is no error. Throws FileError.
void removeAll(const fs::path& path);

// Resolves symbolic links of the existing part and removes "." and "..": the form in
// which two paths of one file compare equal.
fs::path resolvedStandardPath(const fs::path& path);

// Joins a relative path read from a stored file to a base folder. Gives none when the
// path is absolute, has a ".." component, or leads out of the folder through a link.
std::optional<fs::path> confinedPath(const fs::path& base, std::string_view relative);

// A single file name read from stored data: no separator, not "." or "..", not empty.
bool isPlainFileName(std::string_view name) noexcept;

}  // namespace tessaly::storage
