#pragma once

// What the window tells the user after changes saved through AutoFill were merged into the
// open database: a summary when they were merged, and when they were blocked a choice to
// export or discard the queued change, with the discard confirmed. These wait while the
// save-conflict alerts have something to show. The next alert (or the export) follows half
// a second after the one that led to it closed; that delay runs on the scheduler and does
// nothing once this model is gone.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/SessionPendingUploads.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"

namespace tessaly {

namespace PendingUploadMergeTexts {
inline constexpr std::string_view mergedTitle = "AutoFill Change Merged";
inline constexpr std::string_view blockedTitle = "Couldn\u2019t Merge AutoFill Change";
inline constexpr std::string_view exportCopy = "Export Copy\u2026";
inline constexpr std::string_view discard = "Discard Pending Upload\u2026";
inline constexpr std::string_view ok = "OK";
inline constexpr std::string_view discardTitle = "Discard Pending Upload?";
inline constexpr std::string_view discardMessage =
    "The change saved through AutoFill will no longer be saved to this database. Calvento keeps a timestamped "
    "backup on this device before discarding it.";
inline constexpr std::string_view discardUpload = "Discard Upload";
inline constexpr std::string_view cancel = "Cancel";
}  // namespace PendingUploadMergeTexts

class PendingUploadMergeAlerts : public std::enable_shared_from_this<PendingUploadMergeAlerts> {
public:
    using ExportRequest = DatabaseListScreenModel::ExportRequest;
    static constexpr double followUpDelay = 0.5;
    static constexpr std::size_t summaryLimit = 10;

    static std::shared_ptr<PendingUploadMergeAlerts> make(std::shared_ptr<SessionPendingUploads> session,
                                                          Scheduler& scheduler);
    PendingUploadMergeAlerts(const PendingUploadMergeAlerts&) = delete;
    PendingUploadMergeAlerts& operator=(const PendingUploadMergeAlerts&) = delete;

    // Properties: "isConfirmingDiscard", "exportRequest".
    ObservationRegistrar& registrar() { return registrar_; }
    bool isConfirmingDiscard() const { return isConfirmingDiscard_; }
    // The copy of the queued change to offer through the export sheet; finishExport when done.
    const std::optional<ExportRequest>& exportRequest() const { return exportRequest_; }
    void finishExport();

    // The message, a blank line and one line per merged entry (at most ten, then "and N
    // more"); none unless the notice is a merge.
    static std::optional<std::string> mergedSummaryText(const std::optional<PendingUploadMergeNotice>& notice);

    std::optional<ui::Alert> mergedAlert();
    std::optional<ui::Alert> blockedAlert();
    std::optional<ui::Alert> discardConfirmationAlert();
    // The first of the three that has something to show.
    std::optional<ui::Alert> alert();

    // The buttons.
    void acknowledge();
    void exportCopy();
    void askToDiscard();
    void confirmDiscard();
    void cancelDiscard();

private:
    PendingUploadMergeAlerts(std::shared_ptr<SessionPendingUploads> session, Scheduler& scheduler);
    void later(std::function<void(PendingUploadMergeAlerts&)> step);

    std::shared_ptr<SessionPendingUploads> session_;
    Scheduler& scheduler_;
    ObservationRegistrar registrar_;
    std::vector<Timer> delayed_;
    bool isConfirmingDiscard_ = false;
    std::optional<ExportRequest> exportRequest_;
};

}  // namespace tessaly
