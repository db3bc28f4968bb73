/*
 * Presents save conflicts and merge results as alerts and passes the user's choice to the session.
 * Whether the conflict alert is open is kept here in isPresented_, apart from the conflict in the
 * session, so the alert can close while the conflict remains. The summary and failure alerts have
 * no such flag and follow the session directly. Operations started here report their errors back
 * to the session.
 */
#include "Tessaly/ui/workspace/SaveConflictAlerts.hpp"

#include <string>

namespace tessaly {

namespace Texts = SaveConflictTexts;
using Role = ui::AlertButton::Role;

// The observer holds the model weakly; a strong pointer would form a cycle, since the model owns
// the subscription.
std::shared_ptr<SaveConflictAlerts> SaveConflictAlerts::make(std::shared_ptr<SessionSaving> session) {
    std::shared_ptr<SaveConflictAlerts> alerts(new SaveConflictAlerts(std::move(session)));
    std::weak_ptr<SaveConflictAlerts> weak = alerts;
    alerts->subscription_ = alerts->session_->registrar().observe([weak](std::string_view property) {
        if (property != "saveConflict") return;
        if (auto self = weak.lock()) self->sessionChanged();
    });
    return alerts;
}

// The conflict is read through session_, so session_ must be declared before lastConflict_ and
// must not be null. A conflict already present counts as known.
SaveConflictAlerts::SaveConflictAlerts(std::shared_ptr<SessionSaving> session)
    : session_(std::move(session)), lastConflict_(session_->saveConflict()) {}

void SaveConflictAlerts::sessionChanged() {
    const auto& conflict = session_->saveConflict();
    // An unchanged conflict does not reopen an alert the user has cancelled. A cleared conflict is
    // recorded too, so an equal one arriving later counts as new.
    if (conflict == lastConflict_) return;
    lastConflict_ = conflict;
    if (conflict) setPresented(true);
}

void SaveConflictAlerts::setPresented(bool value) {
    if (isPresented_ == value) return;
    isPresented_ = value;
    registrar_.notify("isPresented");
}

// Asks about the session, not about the open alert: after Cancel the conflict may still be there,
// and the pending-upload alerts keep waiting.
bool SaveConflictAlerts::isIdle(const SessionSaving& session) {
    return !session.saveConflict() && !session.mergeSummaryMessage() && !session.mergeFailure();
}

SessionSaving::Completion SaveConflictAlerts::reportingFailure() const {
    // The session outlives the window; the failure is its to show.
    std::weak_ptr<SessionSaving> weak = session_;
    return [weak](std::exception_ptr error) {
        auto session = weak.lock();
        // A null error means success and leaves the session's save error untouched.
        if (session && error) session->setSaveError(DatabaseSaveError::from(error));
    };
}

void SaveConflictAlerts::merge() {
    // Closed before the merge starts: if the session reports a new conflict during the call,
    // sessionChanged can open the alert again, and closing afterwards would hide it. The reload
    // and the conflict copy keep the same order.
    setPresented(false);
    session_->mergeConflict(reportingFailure());
}

void SaveConflictAlerts::reload() {
    setPresented(false);
    session_->reloadDiscardingDraft(reportingFailure());
}

void SaveConflictAlerts::saveAsConflictCopy() {
    setPresented(false);
    session_->saveConflictCopy(reportingFailure());
}

void SaveConflictAlerts::cancel() { setPresented(false); }

void SaveConflictAlerts::acknowledgeMergeSummary() { session_->dismissMergeSummary(); }

void SaveConflictAlerts::acknowledgeMergeFailure() {
    session_->dismissMergeFailure();
    // The conflict may be the same as before, which sessionChanged would ignore, so the choice is
    // offered again from here.
    if (session_->saveConflict()) setPresented(true);
}

std::optional<ui::Alert> SaveConflictAlerts::saveConflictAlert() {
    // Tests the flag and not the conflict, which is what lets Cancel close the alert without
    // resolving anything.
    if (!isPresented_) return std::nullopt;
    auto self = shared_from_this();
    ui::Alert alert;
    alert.id = "save-conflict";
    alert.title = std::string(Texts::conflictTitle);
    alert.message = std::string(Texts::conflictMessage);
    alert.buttons = {
        ui::modelButton(Texts::merge, Role::normal, "save-conflict.merge", self, &SaveConflictAlerts::merge),
        ui::modelButton(Texts::reload, Role::normal, "save-conflict.reload", self, &SaveConflictAlerts::reload),
        ui::modelButton(Texts::saveAsCopy, Role::normal, "save-conflict.save-as-copy", self,
                        &SaveConflictAlerts::saveAsConflictCopy),
        ui::modelButton(Texts::cancel, Role::cancel, "save-conflict.cancel", self, &SaveConflictAlerts::cancel),
    };
    // Closed without a button (Escape): as Cancel.
    std::weak_ptr<SaveConflictAlerts> weak = self;
    alert.onClose = [weak] {
        if (auto model = weak.lock()) model->setPresented(false);
    };
    return alert;
}

std::optional<ui::Alert> SaveConflictAlerts::mergeSummaryAlert() {
    const auto& summary = session_->mergeSummaryMessage();
    if (!summary) return std::nullopt;
    ui::Alert alert;
    alert.id = "merge-summary";
    alert.kind = ui::Alert::Kind::information;
    alert.title = std::string(Texts::mergedTitle);
    alert.message = *summary;
    // Dismissing the summary in the session is what ends this alert; no state is kept here for it.
    alert.buttons = {ui::modelButton(Texts::ok, Role::normal, "merge-summary.ok", shared_from_this(),
                                     &SaveConflictAlerts::acknowledgeMergeSummary)};
    alert.buttons.front().isDefault = true;
    return alert;
}

std::optional<ui::Alert> SaveConflictAlerts::mergeFailureAlert() {
    const auto& failure = session_->mergeFailure();
    if (!failure) return std::nullopt;
    ui::Alert alert;
    alert.id = "merge-failure";
    alert.title = std::string(Texts::mergeFailedTitle);
    alert.message = failure->message();
    alert.buttons = {ui::modelButton(Texts::ok, Role::normal, "merge-failure.ok", shared_from_this(),
                                     &SaveConflictAlerts::acknowledgeMergeFailure)};
    alert.buttons.front().isDefault = true;
    return alert;
}

// The conflict comes first because it needs a decision; a summary or failure stays in the session
// and is returned once the conflict alert is closed.
std::optional<ui::Alert> SaveConflictAlerts::alert() {
    if (auto a = saveConflictAlert()) return a;
    if (auto a = mergeSummaryAlert()) return a;
    return mergeFailureAlert();
}

}  // namespace tessaly
