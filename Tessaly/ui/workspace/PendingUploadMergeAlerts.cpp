/*
 * Turns the session's pending-upload notice into one alert at a time and carries out its buttons.
 * The notice lives in the session, while the export request and the discard question live here and
 * are announced through the registrar. Export and discard first clear the notice, then let a
 * delayed step set the state that brings up what follows. The merged and blocked alerts hold back
 * until the save-conflict state is idle; the discard confirmation does not.
 */
#include "Tessaly/ui/workspace/PendingUploadMergeAlerts.hpp"

#include <algorithm>

#include "Tessaly/ui/workspace/SaveConflictAlerts.hpp"

namespace tessaly {

namespace UploadTexts = PendingUploadMergeTexts;
using UploadRole = ui::AlertButton::Role;

// The constructor is private, so make_shared cannot reach it. A shared owner is required, because
// later and the alert builders call shared_from_this.
std::shared_ptr<PendingUploadMergeAlerts> PendingUploadMergeAlerts::make(std::shared_ptr<SessionPendingUploads> session,
                                                                         Scheduler& scheduler) {
    return std::shared_ptr<PendingUploadMergeAlerts>(new PendingUploadMergeAlerts(std::move(session), scheduler));
}

// The scheduler is held by reference and must outlive this object.
PendingUploadMergeAlerts::PendingUploadMergeAlerts(std::shared_ptr<SessionPendingUploads> session, Scheduler& scheduler)
    : session_(std::move(session)), scheduler_(scheduler) {}

std::optional<std::string> PendingUploadMergeAlerts::mergedSummaryText(
    const std::optional<PendingUploadMergeNotice>& notice) {
    if (!notice || !notice->ifMerged()) return std::nullopt;
    const auto& merged = *notice->ifMerged();
    auto lines = PendingUploadMergedEntry::summaryText(merged.entries, summaryLimit);
    // With no entry lines the message stands alone, without a trailing blank line.
    if (lines.empty()) return merged.message;
    std::string text = merged.message + "\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The break goes before a line rather than after it, so lines A and B give the message, a
        // blank line, A, B and no final break.
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

void PendingUploadMergeAlerts::later(std::function<void(PendingUploadMergeAlerts&)> step) {
    // Timers that are no longer active are dropped here, so delayed_ does not grow with use. Those
    // still waiting stay, and a new step does not cancel them.
    std::erase_if(delayed_, [](const Timer& timer) { return !timer.isActive(); });
    std::weak_ptr<PendingUploadMergeAlerts> weak = shared_from_this();
    // The step receives the model as an argument instead of capturing it, so a waiting step does
    // not keep the model alive.
    delayed_.push_back(scheduler_.schedule(followUpDelay, [weak, step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    }));
}

void PendingUploadMergeAlerts::acknowledge() { session_->setPendingUploadMergeNotice(std::nullopt); }

void PendingUploadMergeAlerts::exportCopy() {
    // The database open now, whatever is open when the export starts.
    ExportRequest request{ExportRequest::Kind::conflictedPendingUpload, session_->databaseReference()};
    session_->setPendingUploadMergeNotice(std::nullopt);
    later([request](PendingUploadMergeAlerts& self) {
        // Two waiting steps can carry the same request; the second then changes nothing and sends
        // no notification.
        if (self.exportRequest_ == request) return;
        self.exportRequest_ = request;
        self.registrar_.notify("exportRequest");
    });
}

// The reset also makes a repeat possible: while the old request stays set, exportCopy ignores an
// equal one.
void PendingUploadMergeAlerts::finishExport() {
    if (!exportRequest_) return;
    exportRequest_.reset();
    registrar_.notify("exportRequest");
}

// Nothing is discarded yet. This closes the question about the notice and asks for confirmation
// after the delay.
void PendingUploadMergeAlerts::askToDiscard() {
    session_->setPendingUploadMergeNotice(std::nullopt);
    later([](PendingUploadMergeAlerts& self) {
        if (self.isConfirmingDiscard_) return;
        self.isConfirmingDiscard_ = true;
        self.registrar_.notify("isConfirmingDiscard");
    });
}

void PendingUploadMergeAlerts::cancelDiscard() {
    // The Cancel button, confirmDiscard and the alert's close handler all lead here, so a repeated
    // call must do nothing.
    if (!isConfirmingDiscard_) return;
    isConfirmingDiscard_ = false;
    registrar_.notify("isConfirmingDiscard");
}

void PendingUploadMergeAlerts::confirmDiscard() {
    // The flag is lowered first, so the confirmation is already withdrawn when the discard changes
    // the session.
    cancelDiscard();
    session_->discardPendingUpload();
}

std::optional<ui::Alert> PendingUploadMergeAlerts::mergedAlert() {
    if (!SaveConflictAlerts::isIdle(*session_)) return std::nullopt;
    // Gives none for a blocked notice too, so this also selects the kind of notice.
    auto text = mergedSummaryText(session_->pendingUploadMergeNotice());
    if (!text) return std::nullopt;
    ui::Alert alert;
    alert.id = "pending-merge-summary";
    alert.kind = ui::Alert::Kind::information;
    alert.title = std::string(UploadTexts::mergedTitle);
    alert.message = std::move(*text);
    // Acknowledging clears the notice, after which this method has nothing to show.
    alert.buttons = {ui::modelButton(UploadTexts::ok, UploadRole::normal, "pending-merge-summary.ok",
                                     shared_from_this(), &PendingUploadMergeAlerts::acknowledge)};
    alert.buttons.front().isDefault = true;
    return alert;
}

std::optional<ui::Alert> PendingUploadMergeAlerts::blockedAlert() {
    if (!SaveConflictAlerts::isIdle(*session_)) return std::nullopt;
    const auto& notice = session_->pendingUploadMergeNotice();
    if (!notice || !notice->ifBlocked()) return std::nullopt;
    auto self = shared_from_this();
    ui::Alert alert;
    alert.id = "pending-merge-failure";
    alert.title = std::string(UploadTexts::blockedTitle);
    alert.message = notice->ifBlocked()->message;
    // The export button appears only if the notice allows it, so the alert has three buttons or
    // two.
    if (notice->ifBlocked()->canExport) {
        alert.buttons.push_back(ui::modelButton(UploadTexts::exportCopy, UploadRole::normal,
                                                "pending-merge-failure.export", self,
                                                &PendingUploadMergeAlerts::exportCopy));
    }
    alert.buttons.push_back(ui::modelButton(UploadTexts::discard, UploadRole::destructive,
                                            "pending-merge-failure.discard", self,
                                            &PendingUploadMergeAlerts::askToDiscard));
    alert.buttons.push_back(ui::modelButton(UploadTexts::ok, UploadRole::cancel, "pending-merge-failure.ok", self,
                                            &PendingUploadMergeAlerts::acknowledge));
    return alert;
}

std::optional<ui::Alert> PendingUploadMergeAlerts::discardConfirmationAlert() {
    // The flag alone decides: the notice was cleared by askToDiscard, so it cannot be consulted
    // here.
    if (!isConfirmingDiscard_) return std::nullopt;
    auto self = shared_from_this();
    ui::Alert alert;
    alert.id = "pending-merge-discard";
    alert.title = std::string(UploadTexts::discardTitle);
    alert.message = std::string(UploadTexts::discardMessage);
    alert.buttons = {
        ui::modelButton(UploadTexts::discardUpload, UploadRole::destructive, "", self,
                        &PendingUploadMergeAlerts::confirmDiscard),
        ui::modelButton(UploadTexts::cancel, UploadRole::cancel, "", self, &PendingUploadMergeAlerts::cancelDiscard),
    };
    std::weak_ptr<PendingUploadMergeAlerts> weak = self;
    // Closing without a button counts as Cancel; otherwise the flag would stay set and the
    // question would be offered again.
    alert.onClose = [weak] {
        if (auto model = weak.lock()) model->cancelDiscard();
    };
    return alert;
}

std::optional<ui::Alert> PendingUploadMergeAlerts::alert() {
    if (auto a = mergedAlert()) return a;
    if (auto a = blockedAlert()) return a;
    return discardConfirmationAlert();
}

}  // namespace tessaly
