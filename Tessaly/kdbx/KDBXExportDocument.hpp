#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// A database file's bytes, offered to the file exporter to save where the user chooses.
struct KDBXExportDocument {
    // The type of KeePass database files (extension "kdbx").
    static constexpr const char* contentType = "qx.lume.calvento.kdbx";

    Bytes data;

    static std::vector<std::string> readableContentTypes() { return {contentType}; }
    static std::vector<std::string> writableContentTypes() { return readableContentTypes(); }

    // The regular file's contents; empty data when the path holds no regular file.
    static KDBXExportDocument fromFile(const std::filesystem::path& path);
    // Writes exactly `data` to the path (the regular-file wrapper), replacing a file there
    // atomically: on failure the old file stays as it was. Throws std::system_error.
    void write(const std::filesystem::path& path) const;
};

}  // namespace tessaly
