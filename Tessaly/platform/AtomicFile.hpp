#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <vector>
#include <sys/types.h>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// Every scratch file the program makes beside a file it writes is named
// "." + name + "." + scratchMark + "-" + token: a name no user would give a file, so that
// clearing what a killed writer left never takes the user's own files.
inline constexpr std::string_view scratchMark = "calvento-scratch";
std::string scratchFileName(std::string_view name, std::string_view token);

// Replaces the file so that readers see either the old or the whole new content, also
// after a crash: a temporary file in the same folder, fsync, rename, fsync of the folder.
// Returns 0, or the errno of the step that failed (named in *failedStep); the old file is
// then left as it was. Without a mode, a replaced file keeps its permissions and a new one
// is created 0600. A replaced file keeps its owner where the system allows. A path that is
// a symbolic link stays one: the file it leads to is replaced.
int replaceFileAtomically(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode = std::nullopt,
                          const char** failedStep = nullptr);

// The same, refusing a symbolic link at the path (ELOOP, as O_NOFOLLOW would): for the
// program's own files in a folder others may have planted a link in. A link put there while
// the file is written is replaced, never followed.
int replaceFileRefusingLinks(const std::filesystem::path& file, ByteView content,
                             std::optional<mode_t> mode = std::nullopt, const char** failedStep = nullptr);

// The same, reporting only whether it worked.
inline bool writeFileAtomically(const std::filesystem::path& file, ByteView content, mode_t mode = 0600) {
    return replaceFileAtomically(file, content, mode) == 0;
}

// One file of replaceFilesTogether.
struct FileReplacement {
    std::filesystem::path file;
    Bytes content;
    // A file that is gone when its turn comes stays gone: ENOENT, nothing written.
    bool onlyIfPresent = false;
    // After the call: 0, or the errno of the step that failed (named in failedStep).
    int error = 0;
    const char* failedStep = nullptr;
};

// Replaces each file as replaceFileAtomically does (readers and a crash see the old or the
// whole new content), with one flush of the volume for all of them instead of two per file:
// every content goes to a scratch file in a folder made beside its destination (on its
// volume; removed at the end), the volumes are synced once, each scratch file is renamed
// over its destination, then each folder is synced once. Each step's calls run on a few
// threads (runInParallel). The new files are 0600, owned by this user, and carry no lasting
// identity: for the program's own small files, many at a time. A failure touches only its
// own file.
void replaceFilesTogether(std::vector<FileReplacement>& files);

// Creates the file with the whole content, or fails with EEXIST (and writes nothing) when
// something is already at the path, a copy made at the same moment by another process too.
// Returns 0, or the errno of the failed step (named in *failedStep).
int createFileExclusively(const std::filesystem::path& file, ByteView content, mode_t mode = 0600,
                          const char** failedStep = nullptr);

// A file's place on its volume.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity a file keeps through the replacements above, although each gives a new
// inode: every new file carries the identity of the first one it stands in for, in an
// extended attribute. A file without one (written by another program, or on a volume that
// keeps no attributes) has its own. None when nothing is at the path.
std::optional<FileIdentity> lastingIdentity(const std::filesystem::path& file);
// Whether the file itself (a link is not followed) carries such an identity: the program wrote
// it in place of another, as a plain copy of a file never does.
bool carriesLastingIdentity(const std::filesystem::path& file);

// The whole file, or none when it cannot be read (*error: the errno, ENOENT when missing)
// or exceeds maxSize bytes (*error: EFBIG).
std::optional<Bytes> readWholeFile(const std::filesystem::path& file, std::size_t maxSize, int* error = nullptr);

// Makes a rename or removal in the folder last through a crash; failures are ignored.
void syncFolder(const std::filesystem::path& folder);

// Creates the folder and its missing parents with the given mode; true when it exists after.
bool makeFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// A file written piece by piece into a scratch file beside its destination and moved over
// the destination only when complete (synced, then renamed, then the folder synced): the
// old file stays whole until then, and a writer that is not committed leaves no trace.
// Every failure throws std::system_error carrying the errno of the failed step.
class AtomicFileWriter {
public:
    // Creates the destination's missing folders first when createFolders is set. Without a
    // mode, a replaced file keeps its permissions and a new one is 0600.
    explicit AtomicFileWriter(std::filesystem::path destination, bool createFolders = false,
                              std::optional<mode_t> mode = std::nullopt);
    // A writer that replaces `file` as replaceFileAtomically does: a symbolic link at the path
    // stays one and the file it leads to is replaced, and the replaced file's permissions,
    // owner and lasting identity carry over (as they are now).
    static AtomicFileWriter replacing(const std::filesystem::path& file);
    // A writer that replaces `file` as replaceFileRefusingLinks does: a symbolic link at the
    // path is refused (ELOOP) and one planted while it writes is replaced, never followed;
    // the replaced file's owner and lasting identity carry over, and without a mode its
    // permissions too (a new file is 0600).
    static AtomicFileWriter replacingRefusingLinks(const std::filesystem::path& file,
                                                   std::optional<mode_t> mode = std::nullopt);
    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void append(ByteView bytes);
    // Flushes what was written to the disk now, so that commit() has little left to wait for.
    void sync();
    void commit();
    std::uint64_t size() const noexcept { return size_; }
    const std::filesystem::path& destination() const noexcept { return destination_; }

private:
    struct Replacing {};
    AtomicFileWriter(Replacing, const std::filesystem::path& file, bool followLinks, std::optional<mode_t> mode);
    void createScratch();

    std::filesystem::path destination_;
    std::string scratch_;
    int fd_ = -1;
    mode_t mode_ = 0600;
    std::uint64_t size_ = 0;
    bool committed_ = false;
    bool modeSet_ = false;
};

// Puts a downloaded file at destination through an AtomicFileWriter, folders created.
void writeDownloadedFile(const std::filesystem::path& destination, ByteView content);

}  // namespace tessaly
