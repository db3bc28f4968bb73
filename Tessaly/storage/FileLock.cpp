#include "Tessaly/storage/FileLock.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

std::filesystem::path FileLock::lockFilePath(const std::filesystem::path& coordinatedPath, std::string_view purpose) {
    const std::string key = std::string(purpose) + '\0' + resolvedStandardPath(coordinatedPath).string();
    const auto digest = crypto::sha256<Bytes>(view(key));
    return containerFolder() / ".locks" / (lowercaseHex(digest) + ".lock");
}

void FileLock::removeAbandonedLockFiles() noexcept {
    try {
        LockFile::removeAbandoned(containerFolder() / ".locks");
    } catch (...) {
        // No container yet: nothing to tidy.
    }
}

FileLock::FileLock(const std::filesystem::path& coordinatedPath, Mode mode, std::string_view purpose,
                   std::optional<std::chrono::milliseconds> limit) {
    const auto lockPath = lockFilePath(coordinatedPath, purpose);
    try {
        createDirectories(lockPath.parent_path());
        lock_.emplace(lockPath, mode, limit);
    } catch (const FileError& e) {
        throw FileError::lockUnavailable(coordinatedPath, e.errorNumber());
    } catch (const std::system_error& e) {
        throw FileError::lockUnavailable(coordinatedPath, e.code().value());
    }
}

namespace {

struct StoreLockState {
    std::recursive_timed_mutex mutex;
    int depth = 0;  // changed only by the owning thread
    std::unique_ptr<FileLock> crossProcess;
};

StoreLockState& storeLockState() {
    static StoreLockState state;
    return state;
}

std::atomic<std::chrono::milliseconds::rep> storeWaitLimit{StoreLock::defaultWaitLimit.count()};

FileError storeLockTimedOut() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(storeWaitLimit.load()));
    return FileError(FileErrorCode::lockUnavailable,
                     "The database list is busy: another program or task kept it locked for more than " +
                         std::to_string(seconds.count()) + " seconds. Nothing was changed; try again in a moment.",
                     ETIMEDOUT);
}

}  // namespace

void StoreLock::setWaitLimitForTesting(std::optional<std::chrono::milliseconds> limit) {
    storeWaitLimit = limit.value_or(defaultWaitLimit).count();
}

void StoreLock::lock() {
    auto& s = storeLockState();
    // One deadline for both waits: this process's other threads, then the other processes.
    const std::chrono::milliseconds limit(storeWaitLimit.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!s.mutex.try_lock_until(deadline)) throw storeLockTimedOut();
    if (s.depth == 0) {
        try {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            s.crossProcess = std::make_unique<FileLock>(containerFolder() / "database-list.json",
                                                        FileLock::Mode::exclusive, "store",
                                                        std::max(left, std::chrono::milliseconds(0)));
        } catch (const FileError& error) {
            s.mutex.unlock();
            if (error.errorNumber() == ETIMEDOUT) throw storeLockTimedOut();
            throw;
        } catch (...) {
            s.mutex.unlock();
            throw;
        }
    }
    ++s.depth;
}

void StoreLock::unlock() {
    auto& s = storeLockState();
    if (--s.depth == 0) s.crossProcess.reset();
    s.mutex.unlock();
}

}  // namespace tessaly::storage
