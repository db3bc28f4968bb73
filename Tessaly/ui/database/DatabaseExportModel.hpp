#pragma once

// Saving a copy of a database's stored bytes (still encrypted): what to export, loading the
// bytes off the main thread under the wait limit, the save panel's part and the failure alert.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseExportService.hpp"
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"

namespace tessaly {

struct DatabaseExportRequest {
    enum class Kind { currentCopy, conflictedPendingUpload, backup };
    Kind kind = Kind::currentCopy;
    DatabaseReference reference;
    std::optional<DatabaseExportService::Backup> backup;  // set for `backup` only

    static DatabaseExportRequest currentCopy(DatabaseReference reference);
    static DatabaseExportRequest conflictedPendingUpload(DatabaseReference reference);
    static DatabaseExportRequest ofBackup(DatabaseExportService::Backup backup, DatabaseReference reference);
    // The database list's and the workspace's requests.
    static DatabaseExportRequest from(const DatabaseListScreenModel::ExportRequest& request);

    std::string id() const;
    bool operator==(const DatabaseExportRequest&) const = default;
};

class DatabaseExportModel : public std::enable_shared_from_this<DatabaseExportModel> {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        Scheduler* scheduler = nullptr;
        WorkerPool* workers = nullptr;  // the save's write
        CoordinatedFileReader::Start startFileRead = CoordinatedFileReader::startOnOwnThread;
        std::chrono::milliseconds limit = CoordinatedFileReader::userWaitLimit;
        std::function<Date()> now = [] { return Date::now(); };
        std::function<TimeZone()> timeZone = [] { return TimeZone::current(); };
        // The program writes the copy itself, atomically.
        std::function<void(ByteView, const std::filesystem::path&)> write = [](ByteView bytes,
                                                                              const std::filesystem::path& url) {
            CoordinatedFileReader::write(bytes, url);
        };
    };

    static constexpr std::string_view alertTitle = "Couldn\u2019t Export Database";

    static std::shared_ptr<DatabaseExportModel> make(Environment environment);

    // "request", "payload", "isExporterPresented", "errorMessage".
    ObservationRegistrar registrar;
    // Told each time the export has ended (the request went back to none).
    std::function<void()> onFinished;

    const std::optional<DatabaseExportRequest>& request() const { return request_; }
    // A request with the same id as the current one changes nothing; any other starts anew
    // and drops what the earlier load still brings.
    void setRequest(std::optional<DatabaseExportRequest> request);
    const std::optional<DatabaseExportService::ExportPayload>& payload() const { return payload_; }
    bool isExporterPresented() const { return isExporterPresented_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void dismissError();

    // The save panel: a path chosen (the copy is written there), or the panel closed.
    void saveTo(const std::filesystem::path& url);
    void exporterClosed();
    void handleExportCompletion(std::optional<std::string> failure);

private:
    explicit DatabaseExportModel(Environment environment) : environment_(std::move(environment)) {}
    void load();
    void finish();
    void setErrorMessage(std::optional<std::string> value);

    Environment environment_;
    std::optional<DatabaseExportRequest> request_;
    std::optional<DatabaseExportService::ExportPayload> payload_;
    bool isExporterPresented_ = false;
    std::optional<std::string> errorMessage_;
    std::uint64_t generation_ = 0;
};

}  // namespace tessaly
