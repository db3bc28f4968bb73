#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// Replaces the file so that readers see either the old or the whole new content, also
// after a crash: a temporary file in the same folder, fsync, rename, fsync of the folder.
// Returns 0, or the errno of the step that failed (named in *failedStep); the old file is
// then left as it was. Without a mode, a replaced file keeps its permissions and a new one
// is created 0600.
int replaceFileAtomically(const std::filesystem::path& file, ByteView content, std::optional<mode_t> mode = std::nullopt,
                          const char** failedStep = nullptr);

// The same, reporting only whether it worked.
inline bool writeFileAtomically(const std::filesystem::path& file, ByteView content, mode_t mode = 0600) {
    return replaceFileAtomically(file, content, mode) == 0;
}

// The whole file, or none when it cannot be read (*error: the errno, ENOENT when missing)
// or exceeds maxSize bytes (*error: EFBIG).
std::optional<Bytes> readWholeFile(const std::filesystem::path& file, std::size_t maxSize, int* error = nullptr);

// Creates the folder and its missing parents with the given mode; true when it exists after.
bool makeFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// Puts a downloaded file at destination: creates the missing folders, then replaces by
// rename, so the old file stays whole until the new one is complete and a failed write
// leaves it in place. Throws std::system_error carrying the errno of the failed step.
void writeDownloadedFile(const std::filesystem::path& destination, ByteView content);

}  // namespace tessaly
