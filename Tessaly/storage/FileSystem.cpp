#include "Tessaly/storage/FileSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly::storage {

namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

int openForReading(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError::fromErrno("open", path, errno);
    return fd;
}

// Reads until maxBytes or the end of the file.
Bytes readFrom(int fd, const fs::path& path, std::size_t maxBytes) {
    Bytes out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min<std::size_t>(maxBytes, static_cast<std::size_t>(st.st_size)));
    std::uint8_t buffer[65536];
    while (out.size() < maxBytes) {
        const std::size_t want = std::min(sizeof buffer, maxBytes - out.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError::fromErrno("read", path, errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

void writeAll(int fd, ByteView bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError::fromErrno("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string randomSuffix() {
    std::uint8_t raw[8];
    if (crypto::randomFill(raw) != 0) throw FileError(FileErrorCode::writeUnknown, "No random name for a temporary file.");
    return lowercaseHex(raw);
}

}  // namespace

FileError FileError::fromErrno(std::string_view action, const fs::path& path, int errorNumber) {
    return FileError(FileErrorCode::system,
                     "Could not " + std::string(action) + " \"" + path.string() + "\": " + std::strerror(errorNumber),
                     errorNumber);
}

Bytes readWholeFile(const fs::path& path) {
    Fd fd(openForReading(path));
    return readFrom(fd.get(), path, SIZE_MAX);
}

Bytes readFilePrefix(const fs::path& path, std::size_t maxBytes) {
    Fd fd(openForReading(path));
    return readFrom(fd.get(), path, maxBytes);
}

void writeFileAtomically(const fs::path& path, ByteView bytes) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    mode_t mode = 0600;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;

    const fs::path temporary = folder / ("." + path.filename().string() + "." + randomSuffix() + ".tmp");
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw FileError::fromErrno("create", temporary, errno);
    try {
        writeAll(fd.get(), bytes, temporary);
        if (::fchmod(fd.get(), mode) != 0) throw FileError::fromErrno("set permissions of", temporary, errno);
        if (::fsync(fd.get()) != 0) throw FileError::fromErrno("sync", temporary, errno);
        if (::close(fd.release()) != 0) throw FileError::fromErrno("close", temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw FileError::fromErrno("replace", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The rename already happened; a folder that cannot be synced is not a failed write.
    if (dir.get() >= 0) ::fsync(dir.get());
}

void createDirectories(const fs::path& path) {
    std::error_code ec;
    if (isDirectory(path)) return;
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (isDirectory(current)) continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            throw FileError::fromErrno("create the folder", current, errno);
    }
    if (!isDirectory(path)) throw FileError::fromErrno("create the folder", path, ENOTDIR);
}

bool existsNoFollow(const fs::path& path) noexcept {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const fs::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw FileError::fromErrno("remove", path, ec.value());
}

fs::path resolvedStandardPath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute;
    return resolved.lexically_normal();
}

bool isPlainFileName(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> confinedPath(const fs::path& base, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path rel(relative);
    if (rel.is_absolute()) return std::nullopt;
    for (const auto& part : rel)
        if (part == "..") return std::nullopt;
    const fs::path joined = (relative == "." || relative.empty()) ? base : (base / rel).lexically_normal();
    // A link inside the folder must not lead out of it.
    const fs::path realBase = resolvedStandardPath(base);
    const fs::path realJoined = resolvedStandardPath(joined);
    auto [baseEnd, _] = std::mismatch(realBase.begin(), realBase.end(), realJoined.begin(), realJoined.end());
    if (baseEnd != realBase.end()) return std::nullopt;
    return joined;
}

}  // namespace tessaly::storage
