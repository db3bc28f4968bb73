#include "Tessaly/platform/LockFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

LockFile::LockFile(const std::filesystem::path& path, Mode mode) : path_(path) {
    int fd;
    do {
        fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(fd, "open lock file");
    if (lockRetryingSignals(fd, mode == Mode::shared ? LOCK_SH : LOCK_EX) != 0) fail(fd, "lock");
    fd_ = fd;
}

LockFile::~LockFile() { ::close(fd_); }

}  // namespace tessaly
