#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

// A time zone as the offset from UTC that it has at a given time.
struct TimeZone {
    std::function<int(Date)> secondsFromGMT;

    static TimeZone current();
    static TimeZone fixed(int secondsFromGMT);
};

enum class DatabaseExportErrorCode { cloudCacheMissing, localFileUnavailable, backupMissing, readFailed };

class DatabaseExportError : public TypedError<DatabaseExportErrorCode> {
public:
    explicit DatabaseExportError(DatabaseExportErrorCode code);
};

// Exported copies are the stored encrypted bytes, byte for byte; nothing is re-encrypted.
struct DatabaseExportService {
    struct Backup {
        std::filesystem::path url;
        std::optional<Date> createdAt;
        bool operator==(const Backup&) const = default;
    };

    struct ExportPayload {
        Bytes data;
        std::string suggestedFilename;
    };

    static std::vector<Backup> backups(const DatabaseReference& reference);
    static Bytes currentCopyData(const DatabaseReference& reference);
    static std::optional<Bytes> conflictedPendingUploadData(const DatabaseReference& reference);
    // Each of its one or two reads is limited to ten seconds; completion comes on the
    // main queue with the payload or the first failure (the timeout among them).
    static void conflictedPendingUploadPayload(const DatabaseReference& reference, Date time, const TimeZone& zone,
                                               MainQueue& mainQueue, Scheduler& scheduler,
                                               std::function<void(Outcome<ExportPayload>)> completion,
                                               const CoordinatedFileReader::Start& start =
                                                   CoordinatedFileReader::startOnOwnThread);
    static Bytes backupData(const Backup& backup);

    static std::string copyFilename(const DatabaseReference& reference, Date time, const TimeZone& zone);
    static std::string backupFilename(const DatabaseReference& reference, const Backup& backup, const TimeZone& zone);
    static std::optional<Date> backupCreationDate(std::string_view filename);
    // "yyyy-MM-dd HHmmss" in the zone.
    static std::string timestamp(Date time, const TimeZone& zone);
};

}  // namespace tessaly
