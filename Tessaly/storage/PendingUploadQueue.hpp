#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

struct FileReplacement;  // Tessaly/platform/AtomicFile.hpp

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

    // markerNoLongerExists: the marker was dropped (by the other process, or a drain) before
    // it could be rewritten. markerChanged: it was rewritten since the caller read it.
    enum class UpdateErrorCode { markerNoLongerExists, markerChanged };
    class UpdateError : public TypedError<UpdateErrorCode> {
    public:
        explicit UpdateError(UpdateErrorCode code) : TypedError(code, "") {}
    };

    // Every file access of the queue, so tests can make any step fail. The listing calls
    // readData and decodeMarker from several threads at once.
    struct Environment {
        std::function<std::filesystem::path()> appGroupContainerURL;
        std::function<void(const std::filesystem::path&)> createDirectory;
        std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> listDirectory;
        std::function<Bytes(const std::filesystem::path&)> readData;
        // A marker file: at most maxMarkerFileSize bytes, a larger one fails (EFBIG).
        std::function<Bytes(const std::filesystem::path&)> readMarkerData;
        std::function<void(const std::filesystem::path&)> removeItem;
        std::function<Bytes(const Marker&)> encodeMarker;
        std::function<Marker(ByteView)> decodeMarker;
        std::function<void(ByteView, const std::filesystem::path&)> writeMarkerAtomically;
        std::function<void(ByteView, const std::filesystem::path&)> writePayloadCopyAtomically;
        // Several markers rewritten at once, with one flush for all (replaceFilesTogether).
        std::function<void(std::vector<FileReplacement>&)> writeMarkersTogether;
        std::function<void()> postDarwinNotification;

        static Environment live();
    };

    static std::filesystem::path folder(const Uuid& databaseId);

    // Markers are under a kilobyte; a larger file is no marker and is skipped unread.
    static constexpr std::size_t maxMarkerFileSize = std::size_t{1} << 20;

    // Writes a marker under a fresh id; with notify, tells the application once it is on disk.
    static StoredMarker enqueue(const Marker& marker, bool notify, const Environment& env = Environment::live());

    // Markers of one database (or of all), oldest first, equal times by file name. Never throws.
    static std::vector<StoredMarker> markers(std::optional<Uuid> databaseId = std::nullopt,
                                             const Environment& env = Environment::live());

    // Rewrites the marker file from stored.marker; throws UpdateError when the file is gone.
    // Holds the queue's lock of the marker's database while it checks and writes.
    static StoredMarker update(const StoredMarker& stored, const Environment& env = Environment::live());

    // Rewrites each marker as update does, with one flush of the volume for all instead of
    // two per marker: a crash still leaves every marker file old or new and whole. A marker
    // whose file is gone stays gone. With `listed` (one per marker: what the caller read),
    // a marker is rewritten only while its file still holds that, checked again under the
    // queue's lock that update takes too, so a marker the other process rewrote meanwhile
    // is left as it is (markerChanged). Per marker: null, or the error.
    static std::vector<std::exception_ptr> updateAll(const std::vector<StoredMarker>& stored,
                                                     const Environment& env = Environment::live(),
                                                     const std::vector<Marker>& listed = {});

    // Removes the marker file, then its payload copy (whose removal may fail unnoticed).
    static void drop(const StoredMarker& stored, const Environment& env = Environment::live());

    // Keeps the bytes beside the marker when they are the marker's, so they outlive the
    // container file they came from.
    static void preservePayload(ByteView bytes, const StoredMarker& stored, const Environment& env = Environment::live());

    // The path relative to the container ("." for the container itself). Throws FileError
    // readInvalidFileName when the path lies outside it.
    static std::string ensureInsideContainer(const std::filesystem::path& url, const Environment& env = Environment::live());

    // Replaces the destination with exactly the bytes or leaves it as it was. Throws
    // FileError system EIO for any failure once the folder exists.
    static void writeAtomically(ByteView bytes, const std::filesystem::path& url);

    // Creates the folders, writes to a temporary file beside the destination and renames it over.
    static void writePayloadCopy(ByteView bytes, const std::filesystem::path& url);
    // Removes what is at the path with its content; nothing there does nothing.
    static void drop(const std::filesystem::path& url);

    // The file that encryptedBytesCacheURL names, or none when it leads out of the container.
    static std::optional<std::filesystem::path> cacheFile(const Marker& marker);
};

nlohmann::json toJSON(const PendingUploadQueue::Marker& marker);
// The stored form: pretty-printed, keys sorted, absent optional keys left out.
Bytes encodePendingUploadMarker(const PendingUploadQueue::Marker& marker);
// Any JSON layout; throws JSONDecodingError when it is not a marker, or the JSON library's
// parse_error or out_of_range (406, a number too large) when it is no JSON.
PendingUploadQueue::Marker decodePendingUploadMarker(ByteView bytes);
// Throws JSONDecodingError when the marker does not have the stored form.
PendingUploadQueue::Marker pendingUploadMarkerFromJSON(const nlohmann::json& j);

// Backup file name "%04d%02d%02d-%02d%02d%02d-%06d.kdbx" of the time in UTC.
std::string backupFilename(Date time);

}  // namespace tessaly
