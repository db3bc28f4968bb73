#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Tessaly/kdbx/KDBXFileSummary.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

// What the details sheet shows of a database file without unlocking it.
struct DatabaseFileInfo {
    std::optional<std::int64_t> fileSizeBytes;
    std::optional<Date> modifiedAt;
    std::optional<KDBXFileSummary> summary;

    static constexpr std::size_t headerPrefixBytes = 65536;

    // The user's file (local) or the cached copy (cloud); never asks a server. Never throws.
    static std::optional<DatabaseFileInfo> load(const DatabaseReference& reference);
    static std::optional<DatabaseFileInfo> read(const std::filesystem::path& url);

    bool operator==(const DatabaseFileInfo&) const = default;
};

}  // namespace tessaly
