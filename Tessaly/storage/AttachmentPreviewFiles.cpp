/*
 * Writes attachment previews to private files on disk and deletes them again. Each preview gets
 * its own randomly named folder under the previews folder, reached through open folder descriptors
 * so that ownership and links are checked on the way down. A finished file's path joins a shared
 * set, which the removal functions consult or empty. One mutex guards that set and the test base.
 */
#include "Tessaly/storage/AttachmentPreviewFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view previewsFolderName = "attachment-previews";
constexpr std::size_t maxNameBytes = 255;

// Both fields below the mutex are read and changed only while it is held.
struct State {
    std::mutex mutex;
    std::set<fs::path> tracked;
    std::optional<fs::path> testBase;
};

State& state() {
    static State shared;
    return shared;
}

// Sole owner of a descriptor, closing it on destruction; -1 means none. Declaring the moves rules
// out copies, which would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // Closes the descriptor held so far, which would otherwise leak when overwritten.
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

[[noreturn]] void fail(std::string_view action, const fs::path& path, int error) {
    throw AttachmentPreviewError(AttachmentPreviewErrorCode::system,
                                 std::string(action) + " " + path.string() + ": " +
                                     std::error_code(error, std::generic_category()).message(),
                                 error);
}

[[noreturn]] void unsafe(const fs::path& path) {
    throw AttachmentPreviewError(AttachmentPreviewErrorCode::unsafeFolder,
                                 "The preview folder " + path.string() +
                                     " is a link or belongs to another user and is not used.");
}

// Takes the mutex, which is not recursive, so neither this nor root(), openRoot() or rootIsOurs()
// may be called with it held.
fs::path currentBase() {
    {
        std::lock_guard lock(state().mutex);
        if (state().testBase) return *state().testBase;
    }
    return AttachmentPreviewFiles::defaultRoot();
}

// Opens (creating it when asked) a folder of ours below an open folder: never through a
// link, never one another user owns; group and other lose their access.
Fd openPrivateFolder(int parent, const fs::path& shownPath, const std::string& name, bool create) {
    // A folder that already exists is accepted here, because the checks below apply to it just the
    // same.
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) fail("Creating", shownPath, errno);
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // With these flags a link or a plain file under that name fails with one of these two
        // codes, so both are reported as an unsafe folder.
        if (errno == ELOOP || errno == ENOTDIR) unsafe(shownPath);
        fail("Opening", shownPath, errno);
    }
    struct stat info {};
    // Inspects the open descriptor, not the path, so the answer concerns the very folder that is
    // returned.
    if (::fstat(fd.get(), &info) != 0) fail("Inspecting", shownPath, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) unsafe(shownPath);
    // For example, 0755 & 0077 leaves 0055, so the folder is narrowed to 0700; one already at 0700
    // is left alone.
    if ((info.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) fail("Protecting", shownPath, errno);
    return fd;
}

// The previews folder, opened safely; none when it is missing and not to be created.
Fd openRoot(bool create) {
    const fs::path base = currentBase();
    const fs::path parent = base.parent_path();
    // The parent must already exist and may itself be a link; only the two levels below it are
    // created and checked.
    Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() < 0) fail("Opening", parent, errno);
    Fd baseFd = openPrivateFolder(parentFd.get(), base, base.filename().string(), create);
    return openPrivateFolder(baseFd.get(), base / previewsFolderName, std::string(previewsFolderName), create);
}

// The previews folder when it exists and is safely ours; deleting never follows a planted link.
bool rootIsOurs() {
    // A missing folder gives false too, so callers skip deletion when there is nothing to delete.
    try {
        openRoot(false);
        return true;
    } catch (const AttachmentPreviewError&) {
        return false;
    }
}

void writeAll(int fd, ByteView bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop resumes after those done, and
        // simply retries when a signal interrupts it. Empty input writes nothing.
        ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fail("Writing", path, errno);
        }
        done += static_cast<std::size_t>(wrote);
    }
}

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string cutToBytes(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Looks at the first byte to be dropped and steps back while it continues a character. With
    // limit 255 and a two-byte character at 254 and 255, the end moves to 254 and the whole
    // character goes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

fs::path AttachmentPreviewFiles::defaultRoot() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return fs::path(runtime) / "Calvento";
    // The user id keeps users apart in the shared /tmp, as in /tmp/calvento-1000.
    return fs::path("/tmp") / ("calvento-" + std::to_string(::geteuid()));
}

fs::path AttachmentPreviewFiles::root() { return currentBase() / previewsFolderName; }

void AttachmentPreviewFiles::useBaseForTesting(std::optional<fs::path> base) {
    std::lock_guard lock(state().mutex);
    state().testBase = std::move(base);
}

std::string AttachmentPreviewFiles::sanitizedFilename(std::string_view name) {
    std::string trimmed(unicode::trimmed(name));
    std::string joined;
    joined.reserve(trimmed.size());
    // Each separator becomes one underscore, so the name stays a single path component:
    // "a/b:c.pdf" turns into "a_b_c.pdf".
    for (char c : trimmed) joined.push_back(c == '/' || c == '\\' || c == ':' ? '_' : c);
    // A NUL would end the name early at the system call.
    for (char& c : joined)
        if (c == '\0') c = '_';
    joined = cutToBytes(std::move(joined), maxNameBytes);
    // Tested last, since trimming can leave nothing, and the two dot names would refer to folders.
    if (joined.empty() || joined == "." || joined == "..") return "attachment";
    return joined;
}

fs::path AttachmentPreviewFiles::write(ByteView bytes, std::string_view attachmentName) {
    Fd rootFd = openRoot(true);
    // A folder of its own lets two attachments with the same name coexist while each file keeps
    // its readable name.
    const std::string folderName = Uuid::random().string();
    const std::string fileName = sanitizedFilename(attachmentName);
    const fs::path folder = root() / folderName;
    const fs::path location = folder / fileName;
    // Unlike in openPrivateFolder, an existing folder is an error here: the preview must start in
    // a fresh one.
    if (::mkdirat(rootFd.get(), folderName.c_str(), 0700) != 0) fail("Creating", folder, errno);
    bool written = false;
    try {
        Fd folderFd = openPrivateFolder(rootFd.get(), folder, folderName, false);
        // O_EXCL makes the call fail if the name is already there, so nothing existing is
        // overwritten.
        Fd file(::openat(folderFd.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
        if (file.get() < 0) fail("Creating", location, errno);
        // The file has to go first on failure, because the outer handler can remove the folder
        // only when it is empty.
        try {
            writeAll(file.get(), bytes, location);
            if (::fsync(file.get()) != 0) fail("Writing", location, errno);
            written = true;
        } catch (...) {
            ::unlinkat(folderFd.get(), fileName.c_str(), 0);
            throw;
        }
    } catch (...) {
        if (!written) ::unlinkat(rootFd.get(), folderName.c_str(), AT_REMOVEDIR);
        throw;
    }
    std::lock_guard lock(state().mutex);
    // Tracked only once fully written, so a failed write leaves no entry behind.
    state().tracked.insert(location);
    return location;
}

void AttachmentPreviewFiles::remove(const fs::path& location) noexcept {
    try {
        const fs::path folder = location.parent_path();
        // Only a path of the form root/folder/file passes. Without this test, a location such as
        // /home/u/a.txt would have all of /home/u deleted.
        if (folder.parent_path() == root() && rootIsOurs()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } catch (...) {
    }
    std::lock_guard lock(state().mutex);
    // Forgotten even when the deletion was skipped or failed.
    state().tracked.erase(location);
}

void AttachmentPreviewFiles::removeStaleDirectory() noexcept {
    {
        std::lock_guard lock(state().mutex);
        // Tracked previews live in the same folder this would delete, so it acts only while there
        // are none.
        if (!state().tracked.empty()) return;
    }
    try {
        if (!rootIsOurs()) return;
        std::error_code ignored;
        fs::remove_all(root(), ignored);
    } catch (...) {
    }
}

void AttachmentPreviewFiles::removeAll() noexcept {
    std::set<fs::path> locations;
    {
        std::lock_guard lock(state().mutex);
        // Takes the whole set in one step and frees the mutex before root() below needs it.
        locations.swap(state().tracked);
    }
    try {
        if (!rootIsOurs()) return;
        std::error_code ignored;
        for (const auto& location : locations) {
            // A location written under a different base no longer matches the current root and is
            // left on disk.
            if (location.parent_path().parent_path() == root()) fs::remove_all(location.parent_path(), ignored);
        }
        // Also clears what the set did not list, such as folders left by an earlier run.
        fs::remove_all(root(), ignored);
    } catch (...) {
    }
}

std::set<fs::path> AttachmentPreviewFiles::tracked() {
    std::lock_guard lock(state().mutex);
    // Hands out a copy, made under the lock, so the caller can iterate while other threads write.
    return state().tracked;
}

}  // namespace tessaly
