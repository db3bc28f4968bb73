/*
 * Applies icon changes to an entry through the editing session and follows each successful change
 * with a save. Edit and save errors go to the session's saveError, while a download error goes to
 * the caller.
 */
#include "Tessaly/ui/entry/EntryDetailActions.hpp"

namespace tessaly::EntryDetailActions {

namespace {

void saveRecordingFailure(const std::shared_ptr<SessionEditing>& session, std::function<void()> then) {
    std::weak_ptr<SessionEditing> weak = session;
    // Holding the session weakly means a pending save does not keep it alive. The continuation
    // runs whether the save succeeded, failed or outlived the session.
    session->save([weak, then = std::move(then)](std::exception_ptr error) {
        if (auto open = weak.lock(); open && error) open->setSaveError(DatabaseSaveError::from(error));
        if (then) then();
    });
}

}  // namespace

void chooseIcon(const std::shared_ptr<SessionEditing>& session, const Uuid& entryID,
                const EntryIconSelection& selection) {
    if (!session) return;
    try {
        session->setEntryIcon(selection, entryID);
    } catch (...) {
        session->setSaveError(DatabaseSaveError::from(std::current_exception()));
        return;
    }
    saveRecordingFailure(session, nullptr);
}

void downloadWebsiteIcon(const std::shared_ptr<SessionEditing>& session, const Uuid& entryID,
                         CancellationToken cancellation, std::function<void(std::exception_ptr)> done) {
    if (!session) return;
    std::weak_ptr<SessionEditing> weak = session;
    session->downloadWebsiteIcon(entryID, std::move(cancellation), [weak, done](std::exception_ptr error) {
        // Nothing has changed yet, so there is nothing to save. done is called unchecked and must
        // not be empty.
        if (error) return done(error);
        auto open = weak.lock();
        if (!open) return done(nullptr);
        saveRecordingFailure(open, [done] { done(nullptr); });
    });
}

EntryIconSelection currentIcon(const KPEntry& entry) {
    // A custom icon wins over the standard number, which the entry still carries.
    if (entry.customIconUUID) return EntryIconSelection::custom(*entry.customIconUUID);
    return EntryIconSelection::standard(entry.iconID);
}

}  // namespace tessaly::EntryDetailActions
