#pragma once

// Saving and conflicts: the save in progress and its error, a conflict with another copy of the
// file and what merging it gave, reloading and the shared cache.

#include <optional>
#include <string>

#include "Tessaly/session/DatabaseMergeFailure.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"
#include "Tessaly/session/SessionObservation.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

class SessionSaving : public virtual SessionObservation {
public:
    // Drops the unsaved edits.
    virtual void discardDraft() = 0;

    // Saving and reloading. Completions (see Completion) run on the main queue.
    virtual bool isSaving() const = 0;
    virtual const std::optional<DatabaseSaveError>& saveError() const = 0;
    virtual void setSaveError(std::optional<DatabaseSaveError> value) = 0;
    virtual const std::optional<SaveConflict>& saveConflict() const = 0;
    virtual const std::optional<DatabaseMergeFailure>& mergeFailure() const = 0;
    virtual const std::optional<std::string>& mergeSummaryMessage() const = 0;
    virtual void dismissMergeSummary() = 0;

    // The user read the merge failure; the conflict it was about stays recorded.
    virtual void dismissMergeFailure() = 0;
    virtual void save(Completion completion = {}) = 0;
    virtual void requestSave() = 0;  // a failure lands in saveError
    virtual void retrySaveAndLock() = 0;
    virtual void saveAndCloseWindow() = 0;
    virtual void reloadDiscardingDraft(Completion completion = {}) = 0;

    // "Merge Changes": the other copy of saveConflict merged into the draft and saved. A merge
    // that cannot be done lands in mergeFailure, a saved one in mergeSummaryMessage.
    virtual void mergeConflict(Completion completion = {}) = 0;
    virtual void reloadFromStorage() = 0;
    virtual void refreshSharedCache() = 0;
    virtual bool isRefreshingSharedCache() const = 0;

    // "Save as Conflict Copy": the draft written as a new database beside the file another copy
    // replaced, then dropped, so the session goes on with the file as opened. Edits made while
    // the copy is written stay in the draft. A failure reaches the completion and leaves the
    // draft and the conflict in place.
    virtual void saveConflictCopy(Completion completion = {}) = 0;

protected:
    ~SessionSaving() = default;
};

}  // namespace tessaly
