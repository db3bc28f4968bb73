#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "Tessaly/platform/LockFile.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

// An advisory lock (flock) held across processes and threads while the object lives.
// The lock file is named by a digest of the coordinated path and purpose and kept in the
// container, never beside the user's file (synced or read-only folders) and never on the
// data file itself (an atomic rename replaces its inode). It is removed when its last
// holder lets go, so `.locks` holds only the files of locks in use.
class FileLock {
public:
    using Mode = LockFile::Mode;

    // Throws FileError (lockUnavailable) when the lock cannot be taken, with ETIMEDOUT when
    // another holder kept it past `limit`: going on unlocked could lose another process's
    // changes.
    FileLock(const std::filesystem::path& coordinatedPath, Mode mode, std::string_view purpose = "coordination",
             std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Removes the container's lock files left by processes killed while holding them.
    static void removeAbandonedLockFiles() noexcept;

    static std::filesystem::path lockFilePath(const std::filesystem::path& coordinatedPath, std::string_view purpose);

private:
    std::optional<LockFile> lock_;
};

// The process-wide recursive lock around every load-change-save of the database list.
// The outermost take also holds an exclusive cross-process lock, so two processes never
// lose each other's changes. A take waits at most `waitLimit` for another thread or process
// (a holder stuck on the keyring, say) and then throws FileError lockUnavailable with
// ETIMEDOUT: a window that waits on the list never hangs.
class StoreLock {
public:
    static constexpr std::chrono::milliseconds defaultWaitLimit{10'000};
    static void lock();
    static void unlock();
    // Tests shorten the wait; none restores the default.
    static void setWaitLimitForTesting(std::optional<std::chrono::milliseconds> limit);
};

// What `read` of the list gives, or none when the list's lock could not be taken (another
// holder kept it past the wait): nothing was changed, and what the caller holds stands.
template <class Read>
auto unlessStoreLocked(Read&& read) -> std::optional<decltype(read())> {
    try {
        return std::forward<Read>(read)();
    } catch (const FileError& error) {
        if (error.code() != FileErrorCode::lockUnavailable) throw;
        return std::nullopt;
    }
}

// Scoped take of the store lock.
class StoreLockGuard {
public:
    StoreLockGuard() { StoreLock::lock(); }
    ~StoreLockGuard() { StoreLock::unlock(); }
    StoreLockGuard(const StoreLockGuard&) = delete;
    StoreLockGuard& operator=(const StoreLockGuard&) = delete;
};

}  // namespace tessaly::storage
