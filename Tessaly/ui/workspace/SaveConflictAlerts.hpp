#pragma once

// The choice a save conflict asks for (merge both sides, reload, or keep the draft as a
// conflict copy) and the outcome of a merge. Follows the session alone, so the workspace
// and the navigation view can both attach it. "Save Conflict" opens only when the recorded
// conflict changes to another present one, never for the one recorded when this model was
// made, and again after a merge failure is acknowledged while a conflict remains.

#include <memory>
#include <optional>
#include <string_view>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionSaving.hpp"
#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {

namespace SaveConflictTexts {
inline constexpr std::string_view conflictTitle = "Save Conflict";
inline constexpr std::string_view conflictMessage =
    "The database changed outside Calvento. Merge both sets of changes, reload it, or save your draft as a sibling "
    "conflict copy.";
inline constexpr std::string_view merge = "Merge Changes";
inline constexpr std::string_view reload = "Reload and Re-edit";
inline constexpr std::string_view saveAsCopy = "Save as Conflict Copy";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view mergedTitle = "Changes Merged";
inline constexpr std::string_view mergeFailedTitle = "Couldn't Merge Changes";
inline constexpr std::string_view ok = "OK";
}  // namespace SaveConflictTexts

class SaveConflictAlerts : public std::enable_shared_from_this<SaveConflictAlerts> {
public:
    static std::shared_ptr<SaveConflictAlerts> make(std::shared_ptr<SessionSaving> session);
    SaveConflictAlerts(const SaveConflictAlerts&) = delete;
    SaveConflictAlerts& operator=(const SaveConflictAlerts&) = delete;

    // Property: "isPresented" (the "Save Conflict" alert stands).
    ObservationRegistrar& registrar() { return registrar_; }
    bool isPresented() const { return isPresented_; }

    // The three alerts, each while it has something to show; alert() is the first of them.
    std::optional<ui::Alert> saveConflictAlert();
    std::optional<ui::Alert> mergeSummaryAlert();
    std::optional<ui::Alert> mergeFailureAlert();
    std::optional<ui::Alert> alert();
    // Whether none of the three has anything to show from the session; the pending-upload
    // alerts wait for that.
    static bool isIdle(const SessionSaving& session);

    // The buttons. Each of the first four closes "Save Conflict"; a failed operation
    // becomes the session's saveError, which reaches the session also once this model is gone.
    void merge();
    void reload();
    void saveAsConflictCopy();
    void cancel();
    void acknowledgeMergeSummary();
    void acknowledgeMergeFailure();

private:
    explicit SaveConflictAlerts(std::shared_ptr<SessionSaving> session);
    void sessionChanged();
    void setPresented(bool value);
    SessionSaving::Completion reportingFailure() const;

    std::shared_ptr<SessionSaving> session_;
    ObservationRegistrar registrar_;
    ObservationRegistrar::Subscription subscription_;
    std::optional<SaveConflict> lastConflict_;
    bool isPresented_ = false;
};

}  // namespace tessaly
