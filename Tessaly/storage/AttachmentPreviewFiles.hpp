#pragma once

// Attachment bytes written out for the desktop to show: one folder per preview under a
// private root ($XDG_RUNTIME_DIR/Calvento/attachment-previews, else
// /tmp/calvento-<uid>/attachment-previews), folders 0700 and files 0600. A root that is a
// symbolic link or belongs to someone else is refused, so no other user can plant the folder
// and read what is written there. Removed when the preview ends, when the session locks or
// reloads, and at the next start. Main thread.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class AttachmentPreviewErrorCode {
    unsafeFolder,  // a folder of the root is a link, not a folder, or not ours
    system,        // the operating system refused; errorNumber() holds errno
};

class AttachmentPreviewError : public TypedError<AttachmentPreviewErrorCode> {
public:
    AttachmentPreviewError(AttachmentPreviewErrorCode code, std::string text, int errorNumber = 0)
        : TypedError(code, std::move(text)), errorNumber_(errorNumber) {}
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

class AttachmentPreviewFiles {
public:
    // The root from the environment: $XDG_RUNTIME_DIR when it is an absolute path, else /tmp.
    static std::filesystem::path defaultRoot();
    // The "attachment-previews" folder in use.
    static std::filesystem::path root();
    // Tests: previews go under this folder (it plays the part of $XDG_RUNTIME_DIR's
    // "Calvento" folder); none returns to the default.
    static void useBaseForTesting(std::optional<std::filesystem::path> base);

    // Writes the bytes into a fresh folder under the root and returns the file's path.
    // Throws AttachmentPreviewError; nothing is left behind after a failure.
    static std::filesystem::path write(ByteView bytes, std::string_view attachmentName);
    // Trimmed; slashes, backslashes and colons become "_"; "", "." and ".." become
    // "attachment"; at most 255 bytes, cut at a character boundary.
    static std::string sanitizedFilename(std::string_view name);
    // Deletes the file's folder (errors ignored) and forgets it. Only folders directly
    // under the root are ever deleted.
    static void remove(const std::filesystem::path& location) noexcept;
    // Start-up: the folder an earlier run left, when nothing is tracked.
    static void removeStaleDirectory() noexcept;
    // Lock and reload: every preview, then the whole folder.
    static void removeAll() noexcept;

    static std::set<std::filesystem::path> tracked();
};

}  // namespace tessaly
