#pragma once

#include <filesystem>
#include <string_view>

namespace tessaly::storage {

// An advisory lock (flock) held across processes and threads while the object lives.
// The lock file is named by a digest of the coordinated path and purpose and kept in the
// container, never beside the user's file (synced or read-only folders) and never on the
// data file itself (an atomic rename replaces its inode).
class FileLock {
public:
    enum class Mode { shared, exclusive };

    FileLock(const std::filesystem::path& coordinatedPath, Mode mode, std::string_view purpose = "coordination");
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Whether the lock is held; a lock file that cannot be made leaves the operation unlocked
    // rather than failing a read of the user's own file.
    bool held() const noexcept { return fd_ >= 0; }

    static std::filesystem::path lockFilePath(const std::filesystem::path& coordinatedPath, std::string_view purpose);

private:
    int fd_ = -1;
};

// The process-wide recursive lock around every load-change-save of the database list.
// The outermost take also holds an exclusive cross-process lock, so two processes never
// lose each other's changes.
class StoreLock {
public:
    static void lock();
    static void unlock();
};

// Scoped take of the store lock.
class StoreLockGuard {
public:
    StoreLockGuard() { StoreLock::lock(); }
    ~StoreLockGuard() { StoreLock::unlock(); }
    StoreLockGuard(const StoreLockGuard&) = delete;
    StoreLockGuard& operator=(const StoreLockGuard&) = delete;
};

}  // namespace tessaly::storage
