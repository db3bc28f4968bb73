#include "Tessaly/platform/LockFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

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

// flock has no time limit of its own: ask without waiting, and again after short pauses
// that grow, until the deadline.
int lockBefore(int fd, int operation, std::chrono::steady_clock::time_point deadline) {
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (lockRetryingSignals(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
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

LockFile::LockFile(const std::filesystem::path& path, Mode mode, std::optional<std::chrono::milliseconds> limit)
    : path_(path) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds::zero());
    const int operation = mode == Mode::shared ? LOCK_SH : LOCK_EX;
    for (;;) {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) fail(fd, "open lock file");
        if ((limit ? lockBefore(fd, operation, deadline) : lockRetryingSignals(fd, operation)) != 0) fail(fd, "lock");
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
