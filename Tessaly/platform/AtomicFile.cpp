#include "Tessaly/platform/AtomicFile.hpp"

#include "Tessaly/platform/Parallel.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

namespace tessaly {

// Built without operator+ (GCC 12 warns falsely about its inlined copy).
std::string scratchFileName(std::string_view name, std::string_view token) {
    std::string scratch;
    scratch.reserve(name.size() + scratchMark.size() + token.size() + 3);
    scratch += '.';
    scratch += name;
    scratch += '.';
    scratch += scratchMark;
    scratch += '-';
    scratch += token;
    return scratch;
}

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

// The replaced file's owner and lasting identity, given to its replacement `fd`.
void carryOver(int fd, const std::filesystem::path& target, const struct stat& existing) {
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
        // Only root may give the file to another user; others keep at least the group when
        // they belong to it, as any program that writes a new file in that folder would.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
        }
    }
    // Bookmarks of the file keep finding it; a volume without attributes only makes them stale.
    std::uint8_t identity[16];
    encode(lastingIdentity(target, existing), identity);
    (void)::fsetxattr(fd, identityAttribute, identity, sizeof identity, 0);
}

// A new, empty scratch file beside `target` (0600), its token six random characters: its
// descriptor, or -1 with errno.
int makeScratch(const std::filesystem::path& target, std::string& scratch) {
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    scratch = (folder / scratchFileName(target.filename().native(), "XXXXXX")).string();
    return ::mkostemp(scratch.data(), O_CLOEXEC);
}

// Where a replacement renames its scratch file, the regular file it replaces there, and the
// mode the new file gets.
struct ReplacementTarget {
    std::filesystem::path target;
    struct stat existing {};
    bool replacing = false;
    mode_t mode = 0600;
};

// The one place both forms of a replacement (the whole content, or a writer fed in pieces)
// decide where to write. With `follow`, links are followed to the file they reach; without,
// a link at the path is refused (ELOOP, as O_NOFOLLOW would), and one planted later is
// replaced by the rename, never followed. Without a given mode, a replaced file's is kept
// and a new file is 0600. Returns 0, or the errno of the failed step (named in `step`).
int locateReplacement(const std::filesystem::path& file, bool follow, std::optional<mode_t> mode,
                      ReplacementTarget& out, const char*& step) {
    out.target = file;
    errno = 0;
    if (follow && !followLinks(out.target)) {
        step = "follow the link";
        return errno != 0 ? errno : ELOOP;
    }
    if (!follow) {
        struct stat st {};
        if (::lstat(out.target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            step = "open";
            return ELOOP;
        }
    }
    out.replacing =
        (follow ? ::stat(out.target.c_str(), &out.existing) : ::lstat(out.target.c_str(), &out.existing)) == 0 &&
        S_ISREG(out.existing.st_mode);
    out.mode = mode ? *mode : out.replacing ? out.existing.st_mode & 07777 : 0600;
    return 0;
}

// Writes the content into a new scratch file beside `target`, with the mode set after
// `prepare` (which may change the owner, clearing set-id bits) and synced. Returns 0 with the
// scratch path, or the errno of the failed step, leaving nothing behind.
int writeScratch(const std::filesystem::path& target, ByteView content, mode_t mode,
                 const std::function<void(int fd)>& prepare, std::string& scratch, const char*& step) {
    int fd = makeScratch(target, scratch);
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
    if (prepare) prepare(fd);
    errno = 0;
    attempt(writeAll(fd, content), "write") && attempt(::fchmod(fd, mode) == 0, "set permissions of") &&
        attempt(::fsync(fd) == 0, "sync");
    attempt(::close(fd) == 0, "close");
    if (failure != 0) ::unlink(scratch.c_str());
    return failure;
}

}  // namespace

std::optional<FileIdentity> lastingIdentity(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return lastingIdentity(file, st);
}

bool carriesLastingIdentity(const std::filesystem::path& file) {
    std::uint8_t stored[16];
    return ::lgetxattr(file.c_str(), identityAttribute, stored, sizeof stored) == sizeof stored;
}

namespace {

int replaceFile(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode,
                const char** failedStep, bool follow) {
    const char* ignoredStep = nullptr;
    const char*& step = failedStep ? *failedStep : ignoredStep;
    ReplacementTarget place;
    if (const int failure = locateReplacement(file, follow, mode, place, step)) return failure;
    const auto& target = place.target;
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string scratch;
    const auto prepare = [&](int fd) {
        if (place.replacing) carryOver(fd, target, place.existing);
    };
    if (int failure = writeScratch(target, content, place.mode, prepare, scratch, step)) return failure;
    if (::rename(scratch.c_str(), target.c_str()) != 0) {
        const int failure = errno;
        step = "replace";
        ::unlink(scratch.c_str());
        return failure;
    }
    // The rename already happened; a folder that cannot be synced is not a failed write.
    syncFolder(folder);
    return 0;
}

}  // namespace

int replaceFileAtomically(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode,
                          const char** failedStep) {
    return replaceFile(file, content, mode, failedStep, true);
}

int replaceFileRefusingLinks(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode,
                             const char** failedStep) {
    return replaceFile(file, content, mode, failedStep, false);
}

void replaceFilesTogether(std::vector<FileReplacement>& files) {
    // Each file by its folder's descriptor and its name there: no path walk per call, and
    // the calls of one step run on a few threads at once.
    struct Place {
        std::size_t folder = 0;
        std::string name;
        int scratchFolder = -1;  // where the scratch file is: a folder of its thread, or the file's own
        std::string scratch;     // empty: nothing (left) to rename
    };
    std::vector<Place> places(files.size());
    std::vector<std::string> folders;
    std::vector<int> folderFDs;
    std::vector<int> folderErrors;
    const auto failed = [](FileReplacement& file, const char* step, int error) {
        file.error = error != 0 ? error : EIO;
        file.failedStep = step;
    };
    const auto discard = [&](std::size_t i) {
        ::unlinkat(places[i].scratchFolder, places[i].scratch.c_str(), 0);
        places[i].scratch.clear();
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& file = files[i];
        file.error = 0;
        file.failedStep = nullptr;
        const std::string& path = file.file.native();
        const auto slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        places[i].name = slash == std::string::npos ? path : path.substr(slash + 1);
        auto known = std::find(folders.begin(), folders.end(), folder);
        places[i].folder = static_cast<std::size_t>(known - folders.begin());
        if (known == folders.end()) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            folderFDs.push_back(fd);
            folderErrors.push_back(fd < 0 ? errno : 0);
            folders.push_back(std::move(folder));
        }
    }

    // Scratch names from one random token and a count: a name per file without asking the
    // system for randomness each time. A taken name falls back to a fresh random one.
    const auto randomToken = [] {
        std::uint64_t token = 0;
        if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != sizeof token)
            token = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&token) ^
                    static_cast<std::uint64_t>(::clock());
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(token));
        return std::string(text);
    };
    const std::string token = randomToken();

    // Creating and removing entries locks their folder: with the scratch files of each thread
    // in a folder of their own (beside the files, so on their volume), the threads wait on
    // each other only for the exchanges. Made on first use; without one (or for a batch on
    // one thread), the file's own folder.
    const std::size_t threads = parallelThreads(files.size());
    std::vector<int> scratchFolders(folders.size() * threads, -2);  // -2: not made yet
    const auto scratchFolderName = [&](std::size_t thread) {
        std::string name = scratchFileName("", token);
        name += '-';
        name += std::to_string(thread);
        return name;
    };
    const auto scratchFolder = [&](std::size_t folder, std::size_t thread) {
        int& fd = scratchFolders[folder * threads + thread];
        if (fd == -2) {
            const std::string name = scratchFolderName(thread);
            fd = ::mkdirat(folderFDs[folder], name.c_str(), 0700) == 0
                     ? ::openat(folderFDs[folder], name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                     : -1;
        }
        return fd >= 0 ? fd : folderFDs[folder];
    };

    // 1. Every content into its scratch file, unsynced.
    runInParallel(files.size(), [&](std::size_t i, std::size_t thread) {
        auto& file = files[i];
        auto& place = places[i];
        if (folderFDs[place.folder] < 0) {
            failed(file, "create", folderErrors[place.folder]);
            return;
        }
        place.scratchFolder =
            threads > 1 && thread < threads ? scratchFolder(place.folder, thread) : folderFDs[place.folder];
        std::string scratch = scratchFileName(place.name, token);
        scratch += '-';
        scratch += std::to_string(i);
        int fd = ::openat(place.scratchFolder, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 8; ++attempt) {
            scratch = scratchFileName(place.name, randomToken());
            fd = ::openat(place.scratchFolder, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            failed(file, "create", errno);
            return;
        }
        place.scratch = std::move(scratch);
        errno = 0;
        const bool written = writeAll(fd, file.content);
        const int writeError = errno;
        if (::close(fd) != 0 && written) {
            failed(file, "close", errno);
            discard(i);
        } else if (!written) {
            failed(file, "write", writeError);
            discard(i);
        }
    });

    // 2. One sync per volume makes every scratch file's content durable before any rename
    // can be: a crash never leaves a destination renamed but empty.
    std::vector<dev_t> synced;
    bool syncFailed = false;
    for (const int fd : folderFDs) {
        struct stat st {};
        if (fd < 0) continue;  // its files failed above
        if (::fstat(fd, &st) != 0) {
            syncFailed = true;
            continue;
        }
        if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
        if (::syncfs(fd) != 0) syncFailed = true;
        synced.push_back(st.st_dev);
    }
    // A volume that reported a failed flush may have lost any of them: each is synced alone.
    if (syncFailed) {
        runInParallel(files.size(), [&](std::size_t i) {
            if (places[i].scratch.empty()) return;
            const int fd = ::openat(places[i].scratchFolder, places[i].scratch.c_str(), O_RDONLY | O_CLOEXEC);
            const int error = fd < 0 ? errno : (::fsync(fd) == 0 ? 0 : errno);
            if (fd >= 0) ::close(fd);
            if (error != 0) {
                failed(files[i], "sync", error);
                discard(i);
            }
        });
    }

    // 3. The renames. Exchanging with the destination fails when it is gone, in one step,
    // so a file removed meanwhile is never brought back.
    runInParallel(files.size(), [&](std::size_t i) {
        auto& file = files[i];
        const auto& place = places[i];
        if (place.scratch.empty()) return;
        const int folderFD = folderFDs[place.folder];
        const char* scratch = place.scratch.c_str();
        const char* name = place.name.c_str();
        int result;
        if (file.onlyIfPresent) {
            result = ::renameat2(place.scratchFolder, scratch, folderFD, name, RENAME_EXCHANGE);
            if (result == 0) {
                ::unlinkat(place.scratchFolder, scratch, 0);  // now the old content
                return;
            }
            if (errno == EINVAL || errno == ENOSYS) {
                // A volume that cannot exchange: the same test, in two steps.
                struct stat st {};
                result = ::fstatat(folderFD, name, &st, AT_SYMLINK_NOFOLLOW) != 0
                             ? -1
                             : ::renameat(place.scratchFolder, scratch, folderFD, name);
            }
        } else {
            result = ::renameat(place.scratchFolder, scratch, folderFD, name);
        }
        if (result != 0) {
            failed(file, "replace", errno);
            ::unlinkat(place.scratchFolder, scratch, 0);
        }
    });

    // 4. The scratch folders go (one still holding a file a removal missed stays), and the
    // renames are made durable; a folder that cannot be synced is no failed write.
    for (std::size_t f = 0; f < folders.size(); ++f) {
        for (std::size_t t = 0; t < threads; ++t) {
            const int fd = scratchFolders[f * threads + t];
            if (fd == -2) continue;
            if (fd >= 0) ::close(fd);
            ::unlinkat(folderFDs[f], scratchFolderName(t).c_str(), AT_REMOVEDIR);
        }
        if (folderFDs[f] < 0) continue;
        ::fsync(folderFDs[f]);
        ::close(folderFDs[f]);
    }
}

int createFileExclusively(const std::filesystem::path& file, ByteView content, mode_t mode, const char** failedStep) {
    const char* ignoredStep = nullptr;
    const char*& step = failedStep ? *failedStep : ignoredStep;
    std::string scratch;
    if (int failure = writeScratch(file, content, mode, nullptr, scratch, step)) return failure;
    // A link, unlike a rename, never replaces what is there: the whole file appears or nothing.
    const int failure = ::link(scratch.c_str(), file.c_str()) == 0 ? 0 : errno;
    ::unlink(scratch.c_str());
    if (failure != 0) {
        step = "create";
        return failure;
    }
    syncFolder(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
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
    createScratch();
}

void AtomicFileWriter::createScratch() {
    fd_ = makeScratch(destination_, scratch_);
    if (fd_ < 0) fail(errno, describe("Could not create a file beside", destination_));
}

AtomicFileWriter AtomicFileWriter::replacing(const std::filesystem::path& file) {
    return AtomicFileWriter(Replacing{}, file, true, std::nullopt);
}

AtomicFileWriter AtomicFileWriter::replacingRefusingLinks(const std::filesystem::path& file,
                                                          std::optional<mode_t> mode) {
    return AtomicFileWriter(Replacing{}, file, false, mode);
}

AtomicFileWriter::AtomicFileWriter(Replacing, const std::filesystem::path& file, bool follow,
                                   std::optional<mode_t> mode) {
    ReplacementTarget place;
    const char* step = "open";
    if (const int failure = locateReplacement(file, follow, mode, place, step)) {
        std::string action("Could not ");
        action += step;
        fail(failure, describe(action.c_str(), file));
    }
    destination_ = std::move(place.target);
    mode_ = place.mode;
    createScratch();
    if (place.replacing) carryOver(fd_, destination_, place.existing);
    // After the owner, whose change may clear set-id bits.
    if (::fchmod(fd_, mode_) != 0) {
        const int error = errno;
        ::close(fd_);
        ::unlink(scratch_.c_str());
        fail(error, describe("Could not set the permissions of", destination_));
    }
    modeSet_ = true;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : destination_(std::move(other.destination_)), scratch_(std::move(other.scratch_)), fd_(other.fd_),
      mode_(other.mode_), size_(other.size_), committed_(other.committed_), modeSet_(other.modeSet_) {
    other.fd_ = -1;
    other.committed_ = true;  // nothing of its own to remove
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(scratch_.c_str());
}

void AtomicFileWriter::append(ByteView bytes) {
    if (!writeAll(fd_, bytes)) fail(errno, describe("Could not write", destination_));
    size_ += bytes.size();
}

void AtomicFileWriter::sync() {
    if (::fsync(fd_) != 0) fail(errno, describe("Could not sync", destination_));
}

void AtomicFileWriter::commit() {
    if (!modeSet_ && ::fchmod(fd_, mode_) != 0) fail(errno, describe("Could not set the permissions of", destination_));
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
