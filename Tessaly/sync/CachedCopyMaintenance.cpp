#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileLock.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"
#include "Tessaly/sync/CloudSyncEnvironment.hpp"

namespace tessaly {

namespace fs = std::filesystem;
using storage::FileError;
using storage::FileErrorCode;
using Markers = std::vector<PendingUploadQueue::StoredMarker>;

namespace {

void removeQuietly(const fs::path& path) noexcept {
    if (!path.empty()) ::unlink(path.c_str());
}

// Removes the scratch files of one download however it ends.
class ScratchFiles {
public:
    ~ScratchFiles() {
        for (const auto& p : paths_) removeQuietly(p);
    }
    fs::path add(fs::path path) { return paths_.emplace_back(std::move(path)); }

private:
    std::vector<fs::path> paths_;
};

// "calvento-scratch-" and a fresh UUID; older versions named them by the UUID alone.
fs::path freshScratchName(const fs::path& folder) {
    std::string name(scratchMark);
    name += '-';
    name += Uuid::random().string();
    return folder / name;
}

// The backup name of the time, or of the next microsecond that has none: two backups
// written within one tick of the clock must not replace each other.
fs::path freeBackupLocation(const fs::path& folder, Date time) {
    fs::path location = folder / backupFilename(time);
    for (int step = 1; step <= 1000 && storage::existsNoFollow(location); ++step)
        location = folder / backupFilename(time.advanced(step * 1e-6));
    return location;
}

// Pending uploads whose bytes are those about to be overwritten keep them in their payload
// files. The first failure stops and is thrown.
void preservePendingPayloads(const Markers& markers, ByteView previous) {
    const Bytes digest = crypto::sha512<Bytes>(previous);
    for (const auto& stored : markers)
        if (stored.marker.openTimeSHA512 == digest) PendingUploadQueue::preservePayload(previous, stored);
}

Date fileChangeDate(const struct stat& st) {
    return Date::fromUnixSeconds(static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9);
}

// Digests of the backups already kept for one database; a folder that cannot be listed
// holds none.
// Byte by byte: the element comparison keeps the set off the memcmp shortcut, on which GCC 12
// warns falsely (-Wstringop-overread) about the read's length.
struct BackupDigestOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](std::uint8_t x, std::uint8_t y) { return x < y; });
    }
};
using BackupDigests = std::set<Bytes, BackupDigestOrder>;

BackupDigests backupDigests(const fs::path& folder) {
    BackupDigests out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) continue;
        try {
            out.insert(crypto::sha512<Bytes>(storage::readWholeFile(it->path())));
        } catch (const std::exception&) {
            // Not a readable file: it holds no backup.
        }
    }
    return out;
}

// The bytes of a queued change: its payload copy, else the container file it names, each
// only when it still has the digest the change was made from.
std::optional<Bytes> pendingChangeBytes(const PendingUploadQueue::StoredMarker& stored) {
    const auto& digest = stored.marker.openTimeSHA512;
    const auto withDigest = [&](auto read) -> std::optional<Bytes> {
        try {
            Bytes bytes = read();
            if (crypto::sha512<Bytes>(bytes) == digest) return bytes;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    if (auto bytes = withDigest([&] { return storage::readWholeFile(stored.payloadURL()); })) return bytes;
    const auto cacheFile = PendingUploadQueue::cacheFile(stored.marker);
    if (!cacheFile) return std::nullopt;
    return withDigest([&] { return CoordinatedFileReader::read(*cacheFile); });
}

void applyRemoteState(CloudSyncMetadata& m, const CloudFileMetadata& uploaded, Date now) {
    if (uploaded.contentHash) m.remoteContentHash = uploaded.contentHash;
    m.remoteModifiedAt = uploaded.modifiedDate;
    if (uploaded.rev) m.remoteRev = uploaded.rev;
    m.lastSyncedAt = now;
    m.lastSyncIssue.reset();
}

}  // namespace

std::optional<CloudFileMetadata> CloudSyncCoordinator::downloadToCache(CloudProvider& provider,
                                                                       const CloudSyncMetadata& metadata,
                                                                       const DatabaseReference& reference,
                                                                       const Path& cacheURL,
                                                                       const ProgressHandler& progress,
                                                                       const Environment& env) {
    const Path folder = cacheURL.parent_path();
    storage::createDirectories(folder);
    removeStaleScratchFiles(folder, sync::now(env), staleScratchMaxAge);
    storage::removeStaleScratch(folder, storage::staleContainerScratchAge);

    ScratchFiles scratch;
    const Path download = scratch.add(freshScratchName(folder));
    const CloudFileMetadata fetched = provider.download(metadata.accountId, metadata.fileId, download, progress);
    // A download whose answer names no revision (a WebDAV GET without ETag or Last-Modified)
    // tells nothing the probe did not: none, so that the probed revision is kept.
    const auto result = fetched.rev ? std::optional<CloudFileMetadata>(fetched) : std::nullopt;

    if (!storage::existsNoFollow(cacheURL)) {
        replaceCachedCopy(cacheURL, download, std::nullopt);
        return result;
    }

    // The link keeps the previous copy reachable, and its number, whatever happens to the
    // cached copy's name meanwhile.
    const Path link = scratch.add(freshScratchName(folder));
    if (::link(cacheURL.c_str(), link.c_str()) != 0) throw FileError::fromErrno("link", cacheURL, errno);

    const Markers markers = PendingUploadQueue::markers(reference.id);
    if (!markers.empty()) {
        // The link's file is never written in place (every writer replaces), so the bytes
        // read once serve the payloads and the backup alike.
        const Bytes previous = storage::readWholeFile(link);
        preservePendingPayloads(markers, previous);
        writeBackup(previous, reference.id, env);
    }
    replaceCachedCopy(cacheURL, download, fileNumber(link));
    return result;
}

bool CloudSyncCoordinator::rewriteCachedCopy(const DatabaseReference& reference, ByteView bytes,
                                             const Environment& env) {
    const Path cacheURL = DatabaseListStore::copyLocation(reference);
    const Path folder = cacheURL.parent_path();
    storage::createDirectories(folder);
    storage::removeStaleScratch(folder, storage::staleContainerScratchAge);
    ScratchFiles scratch;
    std::optional<FileNumber> expected;
    if (storage::existsNoFollow(cacheURL)) {
        // The link pins the copy that is compared, and its number, as in a download.
        const Path link = scratch.add(freshScratchName(folder));
        if (::link(cacheURL.c_str(), link.c_str()) != 0) throw FileError::fromErrno("link", cacheURL, errno);
        const Bytes previous = storage::readWholeFile(link);
        if (crypto::sha512<Bytes>(previous) == crypto::sha512<Bytes>(bytes)) return true;
        const Markers markers = PendingUploadQueue::markers(reference.id);
        if (!markers.empty()) {
            preservePendingPayloads(markers, previous);
            writeBackup(previous, reference.id, env);
        }
        expected = fileNumber(link);
        if (!expected) throw FileError(FileErrorCode::noSuchFile, "The cached copy could not be read.");
    }
    const Path replacement = scratch.add(freshScratchName(folder));
    storage::writeFileAtomically(replacement, bytes);
    try {
        replaceCachedCopy(cacheURL, replacement, expected);
    } catch (const FileError& error) {
        if (error.code() == FileErrorCode::writeFileExists || error.code() == FileErrorCode::noSuchFile) return false;
        throw;
    }
    return true;
}

void CloudSyncCoordinator::removeStaleScratchFiles(const Path& folder, Date now, double maxAge) noexcept {
    try {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const Path& path = it->path();
            const std::string filename = path.filename().string();
            std::string_view name = filename;
            const bool marked = name.starts_with(scratchMark) && name.substr(scratchMark.size()).starts_with('-');
            if (marked) name.remove_prefix(scratchMark.size() + 1);
            if (name.starts_with(".") || !Uuid::parse(name)) continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            // A name is linked into the folder by a rename or a link, both of which set the
            // change time, and nothing can set it back.
            if (now.timeIntervalSince(fileChangeDate(st)) < maxAge) continue;
            if (storage::isOwnScratchFile(marked ? storage::ScratchName::marked : storage::ScratchName::unmarked,
                                          storage::scratchFileFacts(path, st)))
                removeQuietly(path);
        }
    } catch (...) {
        // Clean-up is best effort; the next download tries again.
    }
}

void CloudSyncCoordinator::replaceCachedCopy(const Path& destination, const Path& source,
                                             std::optional<FileNumber> expectedFileNumber) {
    storage::FileLock coordinated(destination, storage::FileLock::Mode::exclusive);
    const auto changedMeanwhile = [] {
        return FileError(FileErrorCode::writeFileExists,
                         "The cached copy was changed by another program while a newer version was downloaded.");
    };
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0) {
        if (!expectedFileNumber || st.st_ino != *expectedFileNumber) throw changedMeanwhile();
        if (::rename(source.c_str(), destination.c_str()) != 0) throw FileError::fromErrno("replace", destination, errno);
    } else if (errno == ENOENT) {
        if (expectedFileNumber)
            throw FileError(FileErrorCode::noSuchFile,
                            "The cached copy was removed by another program while a newer version was downloaded.");
        // Never over a file that appeared meanwhile, even from a writer that does not coordinate.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) throw changedMeanwhile();
            if (errno != EINVAL) throw FileError::fromErrno("move", destination, errno);
            // A file system without the flag: a link fails the same way over an existing name.
            if (::link(source.c_str(), destination.c_str()) != 0) {
                if (errno == EEXIST) throw changedMeanwhile();
                throw FileError::fromErrno("move", destination, errno);
            }
            removeQuietly(source);
        }
    } else {
        throw FileError::fromErrno("inspect", destination, errno);
    }
    syncFolder(destination.parent_path());
}

std::optional<CloudSyncCoordinator::FileNumber> CloudSyncCoordinator::fileNumber(const Path& url) noexcept {
    struct stat st {};
    if (::lstat(url.c_str(), &st) != 0) return std::nullopt;
    return static_cast<FileNumber>(st.st_ino);
}

void CloudSyncCoordinator::backupCachedCopy(const Path& source, const Uuid& databaseId, const Environment& env) {
    if (!storage::existsNoFollow(source)) return;
    writeBackup(storage::readWholeFile(source), databaseId, env);
}

void CloudSyncCoordinator::writeBackup(ByteView bytes, const Uuid& databaseId, const Environment& env) {
    const Path folder = DatabaseListStore::backupsFolder(databaseId);
    storage::createDirectories(folder);
    DatabaseListStore::writeBackup(bytes, freeBackupLocation(folder, sync::now(env)));
}

DatabaseReference CloudSyncCoordinator::applyUploadedBytes(const DatabaseReference& reference, ByteView bytes,
                                                           const CloudFileMetadata& uploaded, const Environment& env) {
    const Path location = DatabaseListStore::copyLocation(reference);
    storage::createDirectories(location.parent_path());
    {
        // One lock over read, compare, keep and write: nobody may put other bytes in the
        // copy between the comparison and the write.
        storage::FileLock coordinated(location, storage::FileLock::Mode::exclusive);
        const Markers markers = PendingUploadQueue::markers(reference.id);
        if (!markers.empty()) {
            std::optional<Bytes> previous;
            try {
                previous = storage::readWholeFile(location);
            } catch (const FileError&) {
            }
            if (previous && crypto::sha512<Bytes>(*previous) != crypto::sha512<Bytes>(bytes)) {
                preservePendingPayloads(markers, *previous);
                writeBackup(*previous, reference.id, env);
            }
        }
        storage::writeFileAtomically(location, bytes);
    }

    if (!reference.source.cloud) return reference;
    const Date now = sync::now(env);
    DatabaseReference updated = reference;
    applyRemoteState(*updated.source.cloud, uploaded, now);

    // Only the entry's remote state changes: the rest of the reference was captured when the
    // upload began, and storing it whole would undo a rename or flag set meanwhile.
    storage::StoreLockGuard lock;
    auto list = DatabaseListStore::load();
    const auto it = std::find_if(list.begin(), list.end(), [&](const DatabaseReference& r) { return r.id == reference.id; });
    if (it == list.end() || !it->source.cloud) return updated;
    applyRemoteState(*it->source.cloud, uploaded, now);
    if (!DatabaseListStore::save(list)) throw DatabaseListStore::ListSaveError();
    return *it;
}

int CloudSyncCoordinator::discardPendingUploads(const DatabaseReference& reference, const Environment& env) noexcept {
    int dropped = 0;
    try {
        Markers conflicted = PendingUploadQueue::markers(reference.id);
        std::erase_if(conflicted, [](const auto& stored) { return !stored.marker.isConflicted; });

        std::optional<BackupDigests> keptDigests;
        for (const auto& stored : conflicted) {
            const Bytes& digest = stored.marker.openTimeSHA512;
            if (!keptDigests) keptDigests = backupDigests(DatabaseListStore::backupsFolder(reference.id));
            if (!keptDigests->contains(digest)) {
                if (auto bytes = pendingChangeBytes(stored)) {
                    try {
                        writeBackup(*bytes, reference.id, env);
                    } catch (const std::exception&) {
                        continue;  // kept for a later attempt
                    }
                    keptDigests->insert(digest);
                }
            }
            try {
                PendingUploadQueue::drop(stored);
                ++dropped;
            } catch (const std::exception&) {
            }
        }
    } catch (...) {
        // Out of memory: what was dropped so far is still counted.
    }
    return dropped;
}

}  // namespace tessaly
