/*
 * Maps a database reference to the paths of its copy and backups, replaces copies and trims old
 * backups. copyLocation picks the path: under cloud-cache for a cloud source, under databases
 * otherwise. Both ways of caching a copy first let preserveQueuedPayloads read the bytes they are
 * about to replace, so that call must come before the new bytes are put in place. Backups go
 * through beginBackup and finish, and finish adjusts the modification time that pruneBackups later
 * sorts by.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/storage/Text.hpp"

namespace tessaly {

using namespace storage;
namespace fs = std::filesystem;

DatabaseListStore::Path DatabaseListStore::databasesFolder() { return containerFolder() / "databases"; }

DatabaseListStore::Path DatabaseListStore::managedCopyURL(const Uuid& id) {
    return databasesFolder() / (id.string() + ".kdbx");
}

DatabaseListStore::Path DatabaseListStore::backupsFolder(const Uuid& id) {
    return containerFolder() / "Library" / "Application Support" / "backups" / id.string();
}

std::string DatabaseListStore::escapedPathComponent(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        // Moves i past one whole code point, so the bytes from start to i are its source text. An
        // ill-formed sequence sets c below zero and ends up as '_'.
        U8_NEXT(s, i, length, c);
        const bool keep = c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK));
        if (keep)
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else if (c == '-' || c == '_' || c == '.')
            out.push_back(static_cast<char>(c));
        else
            out.push_back('_');
    }
    return out;
}

// The name is the hex SHA-256 of the file ID, 64 characters plus ".kdbx", so its length and
// characters do not depend on what the ID contains.
DatabaseListStore::Path DatabaseListStore::cloudCacheURL(const CloudSyncMetadata& m) {
    const auto digest = crypto::sha256<Bytes>(view(m.fileId));
    return containerFolder() / "cloud-cache" / escapedPathComponent(m.provider + "-" + m.accountId) /
           (lowercaseHex(digest) + ".kdbx");
}

DatabaseListStore::Path DatabaseListStore::copyLocation(const DatabaseReference& reference) {
    if (reference.source.cloud) return cloudCacheURL(*reference.source.cloud);
    return managedCopyURL(reference.id);
}

std::optional<DatabaseListStore::Path> DatabaseListStore::cachedDatabaseURL(const DatabaseReference& reference) {
    auto location = copyLocation(reference);
    if (!existsNoFollow(location)) return std::nullopt;
    return location;
}

// Goes to the managed path whatever the reference's source is, unlike cacheDatabaseCopy, and keeps
// nothing of the bytes it replaces.
void DatabaseListStore::writeManagedCopy(ByteView bytes, const DatabaseReference& reference) {
    createDirectories(databasesFolder());
    CoordinatedFileReader::writeOwn(bytes, managedCopyURL(reference.id));
}

void DatabaseListStore::cacheDatabaseCopy(ByteView bytes, const DatabaseReference& reference) {
    const auto location = copyLocation(reference);
    createDirectories(location.parent_path());
    // Has to precede the write, since it reads the old bytes from the location. The digest of the
    // new bytes lets it skip a write that changes nothing.
    if (reference.isLocal()) preserveQueuedPayloads(location, crypto::sha512<Bytes>(bytes), reference);
    CoordinatedFileReader::writeOwn(bytes, location);
}

// Copies and hashes the file in one pass and puts the copy in place only if the digest equals
// sha512. A mismatch is not an error: the method returns and the caller is not told.
void DatabaseListStore::cacheDatabaseCopyFrom(const Path& file, ByteView sha512, const DatabaseReference& reference) {
    const auto location = copyLocation(reference);
    createDirectories(location.parent_path());
    const auto failed = [&location](const char* step, const std::system_error& error) {
        return FileError::fromErrno(step, location, error.code().value());
    };
    // The copy grows beside the old one as the file is read, so the file is never held whole;
    // the writer removes it again unless it is put in place.
    std::optional<AtomicFileWriter> copy;
    try {
        // Built inside the try so that its errno becomes a FileError, yet needed after it, hence
        // the optional.
        copy.emplace(AtomicFileWriter::replacingRefusingLinks(location));
    } catch (const std::system_error& error) {
        throw failed("write", error);
    }
    crypto::Hasher hasher(crypto::HashKind::sha512);
    readFileInPieces(file, [&](ByteView piece) {
        hasher.update(piece);
        // A failed append is reported against the copy's location, so it is not mistaken for a
        // failure to read the source file.
        try {
            copy->append(piece);
        } catch (const std::system_error& error) {
            throw failed("write", error);
        }
    });
    // The file may have changed since it was saved: then the old copy stays.
    const Bytes copied = hasher.finish();
    // The four-iterator form compares lengths too, so a digest of another length never matches.
    if (!std::equal(copied.begin(), copied.end(), sha512.begin(), sha512.end())) return;
    // Comes after the digest check, so a rejected file causes no backup, and before the exclusive
    // lock, because it takes a shared lock on the same path itself.
    if (reference.isLocal()) preserveQueuedPayloads(location, sha512, reference);
    FileLock lock(location, FileLock::Mode::exclusive);
    try {
        copy->commit();
    } catch (const std::system_error& error) {
        throw failed("replace", error);
    }
}

// Saves the bytes at the location before they are replaced, if queued uploads may still need them.
// With two markers that have a baseSHA512, one of which names the current digest as
// openTimeSHA512, it writes at most one payload and then one backup. An error while writing either
// reaches the caller, which then does not replace the copy.
void DatabaseListStore::preserveQueuedPayloads(const Path& location, ByteView newSHA512,
                                               const DatabaseReference& reference) {
    std::vector<PendingUploadQueue::StoredMarker> kept;
    for (auto& m : PendingUploadQueue::markers(reference.id))
        if (m.marker.baseSHA512) kept.push_back(std::move(m));
    if (kept.empty()) return;

    Bytes current;
    try {
        // When the location cannot be read there are no old bytes to keep, and the caller goes on
        // with its write.
        current = CoordinatedFileReader::read(location);
    } catch (const Error&) {
        return;
    }
    const auto currentDigest = crypto::sha512<Bytes>(current);
    // Equal digests mean the replacement loses nothing.
    if (std::equal(currentDigest.begin(), currentDigest.end(), newSHA512.begin(), newSHA512.end())) return;
    // The payload copies go to the markers that name these bytes. A backup is kept whenever
    // the database has queued changes: the AutoFill process writes the copy first and records
    // its digest in the marker only afterwards, so no marker may name queued bytes yet.
    const auto matches = [&](const PendingUploadQueue::StoredMarker& m) { return m.marker.openTimeSHA512 == currentDigest; };
    for (const auto& stored : kept) {
        if (!matches(stored)) continue;
        const auto payload = stored.payloadURL();
        try {
            // A payload that already holds these bytes is left alone; one that cannot be read is
            // written anew below.
            if (crypto::sha512<Bytes>(readWholeFile(payload)) == currentDigest) continue;
        } catch (const FileError&) {
        }
        PendingUploadQueue::writePayloadCopy(current, payload);
        // The marker may have gone since the list was made, which would leave the payload without
        // an owner. Looking after the write also catches a marker removed while the payload was
        // being written.
        if (!existsNoFollow(stored.fileURL)) {
            try {
                PendingUploadQueue::drop(payload);
            } catch (const FileError&) {
            }
        }
    }
    const auto folder = backupsFolder(reference.id);
    createDirectories(folder);
    writeBackup(current, folder / backupFilename(environment().now()));
}

namespace {

// Lists regular .kdbx files by name, descending, so timestamp names come newest first. A folder
// that cannot be opened gives an empty list, and an error midway ends the list with what was
// found.
std::vector<fs::path> backupFilesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        const auto name = path.filename().string();
        if (name.starts_with(".")) continue;
        if (lowercasedASCII(path.extension().string()) != ".kdbx") continue;
        std::error_code typeError;
        // Looks at the entry itself, so a symbolic link to a regular file is left out.
        const auto status = it->symlink_status(typeError);
        if (typeError || !fs::is_regular_file(status)) continue;
        out.push_back(path);
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
    return out;
}

// "YYYYMMDD-HHMMSS-UUUUUU.kdbx", the names backups are written under.
bool isTimestampBackupName(std::string_view name) {
    // 8 digits, '-', 6 digits, '-' and 6 digits make 22 characters, and ".kdbx" makes 27:
    // "20240131-235959-000123.kdbx". Only the form is checked, not whether the date exists.
    if (name.size() != 27 || lowercasedASCII(name.substr(22)) != ".kdbx") return false;
    for (std::size_t i = 0; i < 22; ++i) {
        const bool separator = i == 8 || i == 15;
        if (separator ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// A file that cannot be examined gets time zero and so counts as older than any file with a later
// time.
struct timespec modificationTime(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return st.st_mtim;
}

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

void DatabaseListStore::writeBackup(ByteView bytes, const Path& file) { beginBackup(bytes, file).finish(); }

// Writes all the bytes to a scratch file and leaves the final name untouched until finish()
// commits it, so the slow part can be done ahead.
DatabaseListStore::PendingBackup DatabaseListStore::beginBackup(ByteView bytes, const Path& file) {
    try {
        AtomicFileWriter scratch = AtomicFileWriter::replacingRefusingLinks(file);
        scratch.append(bytes);
        return PendingBackup(std::move(scratch), file);
    } catch (const std::system_error& error) {
        throw FileError::fromErrno("write", file, error.code().value());
    }
}

void DatabaseListStore::PendingBackup::finish() {
    const Path& file = file_;
    {
        FileLock lock(file, FileLock::Mode::exclusive);
        try {
            scratch_.commit();
        } catch (const std::system_error& error) {
            throw FileError::fromErrno("replace", file, error.code().value());
        }
    }
    // Later than every other backup of the folder, whatever the clock says: pruning goes by
    // this order, and a clock set back must not make the newest backup the first to go.
    struct timespec latest {};
    for (const auto& other : backupFilesIn(file.parent_path()))
        if (other.filename() != file.filename()) latest = std::max(latest, modificationTime(other), earlier);
    const struct timespec own = modificationTime(file);
    // True when the new backup is as old as the latest other one or older; it then gets that time
    // plus one nanosecond. A latest of 100 s and 999999999 ns carries over to 101 s and 0 ns.
    // UTIME_OMIT leaves the access time as it is.
    if (!earlier(latest, own)) {
        struct timespec times[2] = {{0, UTIME_OMIT}, latest};
        if (++times[1].tv_nsec >= 1000000000) {
            ++times[1].tv_sec;
            times[1].tv_nsec = 0;
        }
        (void)::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

std::vector<DatabaseListStore::Path> DatabaseListStore::backupFiles(const DatabaseReference& reference) {
    return backupFilesIn(backupsFolder(reference.id));
}

// Removes what lies beyond the first keep files. A negative keep removes nothing, and zero removes
// all, spare included, as spare is only moved to the front and counts towards keep.
void DatabaseListStore::pruneBackups(const DatabaseReference& reference, int keep, const std::optional<Path>& spare) {
    if (keep < 0) return;
    auto files = backupFiles(reference);
    // Newest first in the order they were written: modification time, then name. Names of
    // another form (a backup kept by hand) stay first, as their names sort.
    std::vector<std::pair<struct timespec, Path>> timed;
    // Times are read once, before sorting, so the comparison cannot see one change halfway.
    for (const auto& file : files) timed.emplace_back(modificationTime(file), file);
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
        const bool aStamped = isTimestampBackupName(a.second.filename().string());
        const bool bStamped = isTimestampBackupName(b.second.filename().string());
        if (aStamped != bStamped) return !aStamped;
        if (!aStamped) return false;  // already in name order
        if (earlier(a.first, b.first) || earlier(b.first, a.first)) return earlier(b.first, a.first);
        return a.second.filename().string() > b.second.filename().string();
    });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(timed[i].second);
    if (spare) {
        const auto name = spare->filename();
        const auto it = std::find_if(files.begin(), files.end(), [&](const Path& p) { return p.filename() == name; });
        // Moves spare to the front and keeps the order of the rest: E D C B A with spare A becomes
        // A E D C B, and a keep of 2 leaves A and E.
        if (it != files.end()) std::rotate(files.begin(), it, it + 1);
    }
    for (std::size_t i = static_cast<std::size_t>(keep); i < files.size(); ++i) {
        // The first failed removal ends the pruning; files after it stay.
        if (::unlink(files[i].c_str()) != 0) throw FileError::fromErrno("remove", files[i], errno);
    }
}

}  // namespace tessaly
