#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace tessaly {

// An advisory lock (flock) on a lock file, held across processes and threads while the
// object lives. The lock file exists only while someone holds or waits for it: the last
// holder removes it, and a taker that finds its file removed or replaced after waiting
// starts again on the new one, so no two holders ever lock different files of one path.
class LockFile {
public:
    enum class Mode { shared, exclusive };

    // Waits for the lock, at most `limit` when one is given. Throws std::system_error with
    // the reason when the lock file cannot be opened or locked, ETIMEDOUT when another
    // holder kept it past the limit: the caller must not go on unlocked.
    LockFile(const std::filesystem::path& path, Mode mode,
             std::optional<std::chrono::milliseconds> limit = std::nullopt);
    ~LockFile();
    LockFile(const LockFile&) = delete;

    // Removes the "*.lock" files in the folder that nobody holds or waits for: the ones
    // whose holders were killed before they could remove them. Best effort.
    static void removeAbandoned(const std::filesystem::path& folder) noexcept;

    LockFile& operator=(const LockFile&) = delete;

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace tessaly
