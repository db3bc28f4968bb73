/*
 * Builds two locks: a file lock named after a path and a purpose, and on top of it the
 * process-wide recursive lock for the database list. StoreLock first wins ownership among this
 * process's threads through a shared state, then takes the file lock against other processes, and
 * releases them in the reverse order. Every successful lock needs one matching unlock from the
 * same thread.
 */
#include "Tessaly/storage/FileLock.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/storage/FileSystem.hpp"

namespace tessaly::storage {

std::filesystem::path FileLock::lockFilePath(const std::filesystem::path& coordinatedPath, std::string_view purpose) {
    // The path is resolved first so that different spellings of it share one lock. The NUL keeps
    // purpose and path apart: without it, "ab" with "c" and "a" with "bc" would give the same key.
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
        // The error names the file the caller asked about, not the lock file, and keeps the error
        // number, which StoreLock::lock compares with ETIMEDOUT.
        throw FileError::lockUnavailable(coordinatedPath, e.errorNumber());
    } catch (const std::system_error& e) {
        throw FileError::lockUnavailable(coordinatedPath, e.code().value());
    }
}

namespace {

// A recursive lock with a deadline, made of a mutex and a condition: ThreadSanitizer does not
// see the timed takes of std::recursive_timed_mutex and would report every release.
struct StoreLockState {
    std::mutex guard;
    std::condition_variable freed;
    // Meaningful only while depth is above 0.
    std::thread::id owner;
    int depth = 0;                             // the owner's takes; both under `guard`
    std::unique_ptr<FileLock> crossProcess;    // touched only by the owner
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
    // If another thread holds the lock for 4,000 of 10,000 ms, 6,000 ms remain for the file lock.
    // The steady clock keeps changes to the system time out of this.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::unique_lock hold(s.guard);
        const auto me = std::this_thread::get_id();
        // A nested take only counts up; the file lock is already held or being taken by this
        // thread.
        if (s.depth > 0 && s.owner == me) {
            ++s.depth;
            return;
        }
        if (!s.freed.wait_until(hold, deadline, [&] { return s.depth == 0; })) throw storeLockTimedOut();
        // Ownership is claimed before `guard` is released, so the slow file lock below is awaited
        // without the mutex, and other threads wait on the condition with their own deadlines.
        s.owner = me;
        s.depth = 1;
    }
    try {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        s.crossProcess = std::make_unique<FileLock>(containerFolder() / "database-list.json", FileLock::Mode::exclusive,
                                                    "store", std::max(left, std::chrono::milliseconds(0)));
    } catch (const FileError& error) {
        // Undoes the claim and wakes a waiter; otherwise depth would stay at 1 and shut out every
        // other thread.
        unlock();
        if (error.errorNumber() == ETIMEDOUT) throw storeLockTimedOut();
        throw;
    } catch (...) {
        unlock();
        throw;
    }
}

void StoreLock::unlock() {
    auto& s = storeLockState();
    std::lock_guard hold(s.guard);
    if (--s.depth > 0) return;
    // The file lock goes before `guard` does, so the next thread cannot find this process still
    // holding it.
    s.crossProcess.reset();
    s.owner = {};
    s.freed.notify_one();
}

}  // namespace tessaly::storage
