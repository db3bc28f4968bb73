// The save road: guards, the write off the main thread, and applying its outcome.

#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"

namespace tessaly {

void DatabaseViewModel::setIsSaving(bool value) { setIfChanged(isSaving_, value, registrar_, "isSaving"); }

// Every way out of a save, merge or key change that got past its guards.
void DatabaseViewModel::endSaving(Completion& completion, std::exception_ptr error) {
    setIsSaving(false);
    // The caller may drop the session's last owner; keep it for the lock request below.
    auto self = shared_from_this();
    if (completion) completion(std::move(error));
    resumePendingLockAfterSave();
}
void DatabaseViewModel::setSaveError(std::optional<DatabaseSaveError> value) {
    setIfChanged(saveError_, std::move(value), registrar_, "saveError");
}
void DatabaseViewModel::setSaveConflict(std::optional<SaveConflict> value) {
    setIfChanged(saveConflict_, std::move(value), registrar_, "saveConflict");
}
void DatabaseViewModel::setMergeFailure(std::optional<DatabaseMergeFailure> value) {
    setIfChanged(mergeFailure_, std::move(value), registrar_, "mergeFailure");
}
void DatabaseViewModel::setMergeSummaryMessage(std::optional<std::string> value) {
    setIfChanged(mergeSummaryMessage_, std::move(value), registrar_, "mergeSummaryMessage");
}
void DatabaseViewModel::dismissMergeSummary() { setMergeSummaryMessage(std::nullopt); }

void DatabaseViewModel::dismissMergeFailure() { setMergeFailure(std::nullopt); }

void DatabaseViewModel::save(Completion completion) {
    auto finish = [&completion](std::exception_ptr error) {
        if (completion) completion(std::move(error));
    };
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1()) {
        return finish(std::make_exception_ptr(SaveError(SaveErrorCode::databaseIsReadOnly)));
    }
    // Edits that exist but cannot be written now (a reload or unlock is under way) are no
    // success to report.
    if (!isUnlocked() && draft_ && draft_->hasUnsavedChanges()) {
        return finish(std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));
    }
    if (!isUnlocked() || isSaving_ || !draft_ || !draft_->hasUnsavedChanges()) return finish(nullptr);
    if (!compositeKey_) return finish(std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));

    setIsSaving(true);
    setSaveError(std::nullopt);
    setSaveConflict(std::nullopt);
    savePass(draft_, compositeKey_, std::move(completion));
}

// One write of one draft; a follow-up pass for edits made meanwhile re-enters here with the
// key of the first pass and everything else read afresh.
void DatabaseViewModel::savePass(std::shared_ptr<const DatabaseDraft> saving,
                                 std::shared_ptr<const SymmetricKey> compositeKey, Completion completion) {
    writeDraft(saving, compositeKey, std::nullopt, std::move(completion),
               [saving, compositeKey](DatabaseViewModel& session, Bytes newSHA512, Completion completion) {
                   session.applySaved(saving, std::move(newSHA512), compositeKey, std::move(completion));
               });
}

std::function<SaveResult()> DatabaseViewModel::saveCall(std::shared_ptr<const DatabaseDraft> draft,
                                                        std::shared_ptr<const SymmetricKey> compositeKey,
                                                        std::optional<Bytes> accepted,
                                                        std::shared_ptr<const SymmetricKey> newCompositeKey) const {
    auto reference = databaseReference_;
    auto expected = *openTimeSHA512_;
    if (reference.isLocal()) {
        return [op = operations_.localSave, draft, reference, compositeKey, expected, accepted, newCompositeKey] {
            return op(*draft, reference, *compositeKey, expected, accepted, newCompositeKey.get());
        };
    }
    return [op = operations_.cloudSave, draft, reference, compositeKey, expected, accepted, newCompositeKey,
            revision = reference.source.cloud->remoteRev] {
        return op(*draft, reference, *compositeKey, expected, accepted, revision, newCompositeKey.get());
    };
}

// Writes the draft over the opened version (or the accepted one) through the road of the
// database's source. Back on the main queue, and only while the session lives: an error, a
// lock meanwhile or a conflict ends the save here; a write that went through goes to onSaved.
void DatabaseViewModel::writeDraft(std::shared_ptr<const DatabaseDraft> draft,
                                   std::shared_ptr<const SymmetricKey> compositeKey, std::optional<Bytes> accepted,
                                   Completion completion, SavedHandler onSaved) {
    if (!openTimeSHA512_) {
        return endSaving(completion, std::make_exception_ptr(SaveError(SaveErrorCode::saveContextUnavailable)));
    }
    auto write = saveCall(std::move(draft), std::move(compositeKey), std::move(accepted), nullptr);
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([write, weak, cycle = lockCycleID_, completion = std::move(completion),
                             onSaved = std::move(onSaved), &mainQueue]() mutable {
        Outcome<SaveResult> outcome = std::exception_ptr();
        try {
            outcome = write();
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([weak, cycle, completion = std::move(completion), onSaved = std::move(onSaved),
                        outcome = std::move(outcome)]() mutable {
            auto session = weak.lock();
            if (!session) return;
            auto finish = [&](std::exception_ptr error) { session->endSaving(completion, std::move(error)); };
            if (auto* error = std::get_if<std::exception_ptr>(&outcome)) return finish(*error);
            // Locked meanwhile: the locked session keeps its fields cleared.
            if (session->lockCycleID_ != cycle) return finish(nullptr);
            const auto& result = std::get<SaveResult>(outcome);
            if (const auto* conflict = result.ifConflict()) {
                // Not an error: the draft stays for the conflict's ways out.
                session->setSaveConflict(*conflict);
                return finish(nullptr);
            }
            onSaved(*session, result.ifSaved()->newSHA512, std::move(completion));
        });
    });
}

void DatabaseViewModel::applySaved(const std::shared_ptr<const DatabaseDraft>& saved, Bytes newSHA512,
                                   std::shared_ptr<const SymmetricKey> compositeKey, Completion completion) {
    setRootGroup(saved->currentRootGroup());
    setUnlockedMeta(saved->currentMetaStorage());
    setOpenTimeSHA512(std::move(newSHA512));
    setSaveConflict(std::nullopt);
    setSaveError(std::nullopt);
    reloadReferenceFromList();
    if (operations_.refreshAutoFillIdentities) operations_.refreshAutoFillIdentities(*saved->currentRootGroup());

    auto current = draft_;
    if (!current || current->pendingEdits() == saved->pendingEdits()) {
        setDraft(nullptr);
    } else if (current->hasUnsavedChanges()) {
        // Edits made while the file was written go out in the same call.
        return savePass(std::move(current), std::move(compositeKey), std::move(completion));
    }
    endSaving(completion, nullptr);
}

void DatabaseViewModel::requestSave() {
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    save([weak](std::exception_ptr error) {
        auto session = weak.lock();
        if (session && error) session->setSaveError(DatabaseSaveError::from(error));
    });
}

void DatabaseViewModel::retrySaveAndLock() {
    auto request = pendingLockRequest_;
    if (!request || request->reason != PendingLockRequest::Reason::draft) return;
    setPendingLockRequest(std::nullopt);
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    save([weak, manually = request->manuallyTriggered](std::exception_ptr error) {
        auto session = weak.lock();
        if (!session) return;
        if (error) session->setSaveError(DatabaseSaveError::from(error));
        // Saved: nothing is left and the session locks. Failed or conflicted: the request returns.
        session->requestLock(manually);
    });
}

void DatabaseViewModel::saveAndCloseWindow() {
    if (!isWindowClosePending_) return;
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    save([weak](std::exception_ptr error) {
        auto session = weak.lock();
        if (!session) return;
        if (error) session->setSaveError(DatabaseSaveError::from(error));
        session->requestLock(true);
    });
}

}  // namespace tessaly
