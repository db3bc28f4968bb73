#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// The AutoFill process's queue of saves that wait for the application: a marker (JSON)
// per save beside an optional payload copy of the queued bytes.
struct PendingUploadQueue {
    struct Marker {
        Uuid databaseId;
        std::string encryptedBytesCacheURL;  // relative to the container; "." is the container
        Bytes openTimeSHA512;
        std::optional<std::string> expectedRev;
        Date createdAt;
        bool isConflicted = false;
        std::optional<std::string> baseRev;
        std::optional<Bytes> baseSHA512;

        bool operator==(const Marker&) const = default;
    };

    struct StoredMarker {
        Uuid id;
        std::filesystem::path fileURL;
        Marker marker;

        std::filesystem::path payloadURL() const {
            auto p = fileURL;
            return p.replace_extension("payload");
        }
    };

    static std::filesystem::path folder(const Uuid& databaseId);

    // Markers of one database (or of all), oldest first, equal times by file name. Never throws.
    static std::vector<StoredMarker> markers(std::optional<Uuid> databaseId = std::nullopt);

    // Creates the folders, writes to a temporary file beside the destination and renames it over.
    static void writePayloadCopy(ByteView bytes, const std::filesystem::path& url);
    // Removes what is at the path with its content; nothing there does nothing.
    static void drop(const std::filesystem::path& url);

    // The file that encryptedBytesCacheURL names, or none when it leads out of the container.
    static std::optional<std::filesystem::path> cacheFile(const Marker& marker);
};

nlohmann::json toJSON(const PendingUploadQueue::Marker& marker);
// Throws JSONDecodingError when the marker does not have the stored form.
PendingUploadQueue::Marker pendingUploadMarkerFromJSON(const nlohmann::json& j);

// Backup file name "%04d%02d%02d-%02d%02d%02d-%06d.kdbx" of the time in UTC.
std::string backupFilename(Date time);

}  // namespace tessaly
