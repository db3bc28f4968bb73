#pragma once

#include <filesystem>

namespace tessaly {

// An advisory lock (flock) on a lock file, held across processes and threads while the
// object lives.
class LockFile {
public:
    enum class Mode { shared, exclusive };

    // Waits for the lock. Throws std::system_error with the reason when the lock file
    // cannot be opened or locked: the caller must not go on unlocked.
    LockFile(const std::filesystem::path& path, Mode mode);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace tessaly
