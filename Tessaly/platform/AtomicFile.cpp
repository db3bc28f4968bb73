#include "Tessaly/platform/AtomicFile.hpp"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaly {
namespace {

bool writeAll(int fd, ByteView content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

int replaceFileAtomically(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode,
                          const char** failedStep) {
    const char* ignoredStep = nullptr;
    const char*& step = failedStep ? *failedStep : ignoredStep;
    if (!mode) {
        struct stat existing {};
        mode = ::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? existing.st_mode & 07777 : 0600;
    }
    auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        step = "create";
        return errno;
    }
    int failure = 0;
    const auto attempt = [&](bool ok, const char* name) {
        if (!ok && failure == 0) {
            failure = errno != 0 ? errno : EIO;
            step = name;
        }
        return failure == 0;
    };
    errno = 0;
    attempt(writeAll(fd, content), "write") && attempt(::fchmod(fd, *mode) == 0, "set permissions of") &&
        attempt(::fsync(fd) == 0, "sync");
    attempt(::close(fd) == 0, "close") && attempt(::rename(pattern.c_str(), file.c_str()) == 0, "replace");
    if (failure != 0) {
        ::unlink(pattern.c_str());
        return failure;
    }
    // The rename already happened; a folder that cannot be synced is not a failed write.
    syncFolder(folder);
    return 0;
}

std::optional<Bytes> readWholeFile(const std::filesystem::path& file, std::size_t maxSize, int* error) {
    int ignored = 0;
    int& failure = error ? *error : ignored;
    failure = 0;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = errno;
        return std::nullopt;
    }
    Bytes out;
    std::uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > maxSize) {
            failure = n < 0 ? errno : EFBIG;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

bool makeFolders(const std::filesystem::path& folder, mode_t mode) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    auto parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !makeFolders(parent, mode)) return false;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(folder, error);
}

namespace {

// "action path", built without operator+ (GCC 12 warns falsely about its inlined copy).
std::string describe(const char* action, const std::filesystem::path& path) {
    std::string text(action);
    text += ' ';
    text += path.string();
    return text;
}

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), what);
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path destination, bool createFolders, std::optional<mode_t> mode)
    : destination_(std::move(destination)) {
    auto folder = destination_.parent_path().empty() ? std::filesystem::path(".") : destination_.parent_path();
    errno = 0;
    if (createFolders && !makeFolders(folder)) fail(errno, describe("Could not create the folder", folder));
    if (mode) {
        mode_ = *mode;
    } else {
        struct stat existing {};
        if (::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode_ = existing.st_mode & 07777;
    }
    std::string name = ".";
    name += destination_.filename().string();
    name += ".XXXXXX";
    scratch_ = (folder / name).string();
    fd_ = ::mkostemp(scratch_.data(), O_CLOEXEC);
    if (fd_ < 0) fail(errno, describe("Could not create a file beside", destination_));
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(scratch_.c_str());
}

void AtomicFileWriter::append(ByteView bytes) {
    if (!writeAll(fd_, bytes)) fail(errno, describe("Could not write", destination_));
    size_ += bytes.size();
}

void AtomicFileWriter::commit() {
    if (::fchmod(fd_, mode_) != 0) fail(errno, describe("Could not set the permissions of", destination_));
    if (::fsync(fd_) != 0) fail(errno, describe("Could not sync", destination_));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno, describe("Could not close", destination_));
    if (::rename(scratch_.c_str(), destination_.c_str()) != 0) fail(errno, describe("Could not replace", destination_));
    committed_ = true;
    syncFolder(destination_.parent_path().empty() ? std::filesystem::path(".") : destination_.parent_path());
}

void writeDownloadedFile(const std::filesystem::path& destination, ByteView content) {
    AtomicFileWriter writer(destination, true);
    writer.append(content);
    writer.commit();
}

}  // namespace tessaly
