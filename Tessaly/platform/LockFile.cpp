#include "Tessaly/platform/LockFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaly {
namespace {

[[noreturn]] void fail(int fd, const char* step) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), step);
}

int lockRetryingSignals(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

enum class Naming { same, replaced, unknown };

// Whether the path still names the file open as fd. Only a holder of the exclusive lock
// removes the file, so the answer stays "same" while this process holds any lock on it.
Naming pathNaming(const std::filesystem::path& path, int fd) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return Naming::unknown;
    if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? Naming::replaced : Naming::unknown;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino ? Naming::same : Naming::replaced;
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& path, Mode mode) : path_(path) {
    for (;;) {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) fail(fd, "open lock file");
        if (lockRetryingSignals(fd, mode == Mode::shared ? LOCK_SH : LOCK_EX) != 0) fail(fd, "lock");
        const Naming naming = pathNaming(path_, fd);
        if (naming == Naming::same) {
            fd_ = fd;
            return;
        }
        if (naming == Naming::unknown) fail(fd, "check lock file");
        // The previous holder removed the file while this one waited on it: take the new one.
        ::close(fd);
    }
}

void LockFile::removeAbandoned(const std::filesystem::path& folder) noexcept {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (path.extension() != ".lock" || !it->is_regular_file(error)) continue;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // The protocol of a holder leaving: a file taken exclusively that the path still
        // names may go, and whoever waits on it then takes a new one.
        if (lockRetryingSignals(fd, LOCK_EX | LOCK_NB) == 0 && pathNaming(path, fd) == Naming::same)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

LockFile::~LockFile() {
    // Only an exclusive holder may remove the file; a shared holder asks without waiting
    // and leaves the removal to the last one out when others still hold it.
    if (lockRetryingSignals(fd_, LOCK_EX | LOCK_NB) == 0 && pathNaming(path_, fd_) == Naming::same) ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace tessaly
