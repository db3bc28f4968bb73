#include "Tessaly/platform/AtomicFile.hpp"

#include <cerrno>
#include <climits>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

namespace tessaly {

void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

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

// The file a write through `file` reaches: symbolic links are followed to their end (a
// relative target is read from the link's folder), so that the target is replaced and the
// link stays. A missing target is created where the last link points.
bool followLinks(std::filesystem::path& file) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
        if (length < 0) return false;
        target.resize(static_cast<std::size_t>(length));
        const std::filesystem::path next(target);
        file = next.is_absolute() ? next : file.parent_path() / next;
    }
    errno = ELOOP;
    return false;
}

constexpr const char* identityAttribute = "user.calvento.identity";

// Little-endian device and inode, so that the attribute reads the same on every machine.
void encode(const FileIdentity& identity, std::uint8_t (&out)[16]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(identity.device >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>(identity.inode >> (8 * i));
    }
}

FileIdentity identityFrom(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The carried identity, or the file's own.
FileIdentity lastingIdentity(const std::filesystem::path& file, const struct stat& st) {
    std::uint8_t stored[16];
    if (::getxattr(file.c_str(), identityAttribute, stored, sizeof stored) != sizeof stored) return identityFrom(st);
    FileIdentity identity;
    for (int i = 0; i < 8; ++i) {
        identity.device |= std::uint64_t{stored[i]} << (8 * i);
        identity.inode |= std::uint64_t{stored[8 + i]} << (8 * i);
    }
    return identity;
}

}  // namespace

std::optional<FileIdentity> lastingIdentity(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return lastingIdentity(file, st);
}

int replaceFileAtomically(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode,
                          const char** failedStep) {
    const char* ignoredStep = nullptr;
    const char*& step = failedStep ? *failedStep : ignoredStep;
    std::filesystem::path target = file;
    if (!followLinks(target)) {
        step = "follow the link";
        return errno;
    }
    struct stat existing {};
    const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (!mode) mode = replacing ? existing.st_mode & 07777 : 0600;
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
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
    if (replacing && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        // Only root may give the file to another user; others keep at least the group when
        // they belong to it, as any program that writes a new file in that folder would.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    if (replacing) {
        // Bookmarks of the file keep finding it; a volume without attributes only makes them stale.
        std::uint8_t identity[16];
        encode(lastingIdentity(target, existing), identity);
        (void)::fsetxattr(fd, identityAttribute, identity, sizeof identity, 0);
    }
    errno = 0;
    // After the owner, which clears the set-id bits.
    attempt(writeAll(fd, content), "write") && attempt(::fchmod(fd, *mode) == 0, "set permissions of") &&
        attempt(::fsync(fd) == 0, "sync");
    attempt(::close(fd) == 0, "close") && attempt(::rename(pattern.c_str(), target.c_str()) == 0, "replace");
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
