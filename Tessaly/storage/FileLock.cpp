#include "Tessaly/storage/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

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

FileLock::FileLock(const std::filesystem::path& coordinatedPath, Mode mode, std::string_view purpose) {
    const auto lockPath = lockFilePath(coordinatedPath, purpose);
    try {
        createDirectories(lockPath.parent_path());
    } catch (const FileError&) {
        return;
    }
    int fd;
    do {
        fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    int rc;
    do {
        rc = ::flock(fd, mode == Mode::shared ? LOCK_SH : LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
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
    if (s.depth++ == 0)
        s.crossProcess = std::make_unique<FileLock>(containerFolder() / "database-list.json",
                                                    FileLock::Mode::exclusive, "store");
}

void StoreLock::unlock() {
    auto& s = storeLockState();
    if (--s.depth == 0) s.crossProcess.reset();
    s.mutex.unlock();
}

}  // namespace tessaly::storage
