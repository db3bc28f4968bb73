#include "Tessaly/storage/FileLock.hpp"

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

FileLock::FileLock(const std::filesystem::path& coordinatedPath, Mode mode, std::string_view purpose) {
    const auto lockPath = lockFilePath(coordinatedPath, purpose);
    try {
        createDirectories(lockPath.parent_path());
        lock_.emplace(lockPath, mode);
    } catch (const FileError& e) {
        throw FileError::lockUnavailable(coordinatedPath, e.errorNumber());
    } catch (const std::system_error& e) {
        throw FileError::lockUnavailable(coordinatedPath, e.code().value());
    }
}

namespace {

struct StoreLockState {
    std::recursive_mutex mutex;
    int depth = 0;  // changed only by the owning thread
    std::unique_ptr<FileLock> crossProcess;
};

StoreLockState& storeLockState() {
    static StoreLockState state;
    return state;
}

}  // namespace

void StoreLock::lock() {
    auto& s = storeLockState();
    s.mutex.lock();
    if (s.depth == 0) {
        try {
            s.crossProcess = std::make_unique<FileLock>(containerFolder() / "database-list.json",
                                                        FileLock::Mode::exclusive, "store");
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
