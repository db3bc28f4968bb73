#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// Replaces the file so that readers see either the old or the whole new content, also
// after a crash: a temporary file in the same folder, fsync, rename, fsync of the folder.
// Returns false (and leaves the old file) when any step fails.
bool writeFileAtomically(const std::filesystem::path& file, ByteView content, mode_t mode = 0600);

// The whole file, or none when it cannot be read (*error: the errno, ENOENT when missing)
// or exceeds maxSize bytes (*error: EFBIG).
std::optional<Bytes> readWholeFile(const std::filesystem::path& file, std::size_t maxSize, int* error = nullptr);

// Creates the folder and its missing parents with the given mode; true when it exists after.
bool makeFolders(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace tessaly
