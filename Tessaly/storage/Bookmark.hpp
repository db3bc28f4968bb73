#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::storage {

enum class BookmarkErrorCode { fileNotFound, invalidBookmark };

class BookmarkError : public TypedError<BookmarkErrorCode> {
public:
    using TypedError::TypedError;
};

// A remembered file: its absolute path and its identity (device, inode), so that a file that
// was replaced or moved into the Trash is recognised. The identity is the one that lasts
// through our own atomic saves (lastingIdentity), so saving never makes a bookmark stale.
struct Bookmark {
    struct Resolved {
        std::filesystem::path url;
        bool isStale = false;  // the file is no longer the one recorded at that path
    };

    // Throws BookmarkError when nothing is at the path.
    static Bytes create(const std::filesystem::path& url);
    // None when the data is not a bookmark or the file can be found neither at its path nor in the Trash.
    static std::optional<Resolved> resolve(ByteView data);
};

// The freedesktop Trash folders: the home Trash and the Trash of the file's volume.
struct Trash {
    // Whether the path lies inside a real Trash folder (not merely a folder named like one).
    static bool contains(const std::filesystem::path& url);
    // Where files that were at original now lie in a Trash, found through the .trashinfo records.
    static std::vector<std::filesystem::path> trashedLocations(const std::filesystem::path& original);
};

}  // namespace tessaly::storage
