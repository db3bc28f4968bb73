// Inactivity, lock requests and the lock itself.

#include "Tessaly/session/DatabaseViewModel.hpp"

#include <utility>

#include "Tessaly/storage/AttachmentPreviewFiles.hpp"

namespace tessaly {

namespace {
// Decides when an unlocked session locks and clears what the session held. A timer or the user
// calls requestLock, which locks at once or, with unsaved work, leaves a pending request to be
// answered by saving, discarding or keepEditing. Holding back an automatic lock takes proof of
// ownership, from the device or the master password. Each lock raises lockCycleID_, and answers
// from workers carry the number they started with, so one that belongs to an earlier unlocked
// period is ignored. A pending window close travels with the request and is granted at the end of
// lock.
constexpr std::string_view ownerCheckReason = "Unlock Database";

// Seconds to wait, or nothing where no timer is needed. \"Immediately\" and \"never\" both give
// nothing, so the caller has to tell them apart.
std::optional<double> autoLockInterval(SettingsService::AutoLockTimeout timeout) {
    using SettingsService::AutoLockTimeout;
    switch (timeout) {
        case AutoLockTimeout::thirtySeconds: return 30.0;
        case AutoLockTimeout::oneMinute: return 60.0;
        case AutoLockTimeout::fiveMinutes: return 300.0;
        case AutoLockTimeout::immediately:
        case AutoLockTimeout::never: return std::nullopt;
    }
    return std::nullopt;
}
}  // namespace

// MARK: inactivity

void DatabaseViewModel::resetInactivityTimer() {
    setIfChanged(backgroundEnteredAt_, std::optional<Date>(), registrar_, "backgroundEnteredAt");
    auto timeout = operations_.autoLockTimeout();
    if (auto interval = autoLockInterval(timeout)) {
        // The deadline is an absolute date: at second 1000 with a one-minute timeout it is 1060.
        scheduleInactivityTimer(Date{runtime_.clock.now().secondsSinceReferenceDate + *interval});
        return;
    }
    stopInactivityTimer(true);
    // For \"immediately\" the deadline is set to now without starting a timer; for \"never\" it
    // stays empty. This must follow the stop above, which clears the deadline.
    if (timeout == SettingsService::AutoLockTimeout::immediately) {
        setIfChanged(inactivityDeadline_, std::optional<Date>(runtime_.clock.now()), registrar_,
                     "inactivityDeadline");
    }
}

void DatabaseViewModel::scheduleInactivityTimer(Date deadline) {
    // The old timer is cancelled first, so at most one is running. The deadline is kept here,
    // because the next line replaces it in a single change for observers.
    stopInactivityTimer(false);
    setIfChanged(inactivityDeadline_, std::optional<Date>(deadline), registrar_, "inactivityDeadline");
    double remaining = deadline.secondsSinceReferenceDate - runtime_.clock.now().secondsSinceReferenceDate;
    // A deadline already reached is recorded but starts no timer, and no lock is requested from
    // here. The negated test also turns away a remainder that is not a number.
    if (!(remaining > 0)) return;
    setIfChanged(inactivityTimerInterval_, std::optional<double>(remaining), registrar_, "inactivityTimerInterval");
    // The timer holds the session weakly: a closed session is not kept alive by it.
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MainQueue& mainQueue = runtime_.mainQueue;
    // The scheduler's callback does no more than post to the main queue; the session is looked up
    // and asked to lock there. The request counts as automatic, so unsaved work can still hold it
    // up.
    auto timer = runtime_.scheduler.schedule(remaining, [weak, &mainQueue] {
        mainQueue.post([weak] {
            if (auto session = weak.lock()) session->requestLock(false);
        });
    });
    inactivityTimer_ = std::make_unique<Timer>(std::move(timer));
    registrar_.notify("inactivityTimer");
}

// Clearing the deadline is optional because scheduleInactivityTimer is about to set a new one,
// while a lock or a timeout without a timer wants it gone.
void DatabaseViewModel::stopInactivityTimer(bool clearDeadline) {
    if (inactivityTimer_) {
        inactivityTimer_->cancel();
        inactivityTimer_.reset();
        registrar_.notify("inactivityTimer");
    }
    setIfChanged(inactivityTimerInterval_, std::optional<double>(), registrar_, "inactivityTimerInterval");
    if (clearDeadline) setIfChanged(inactivityDeadline_, std::optional<Date>(), registrar_, "inactivityDeadline");
}

void DatabaseViewModel::handleAppActivityChange() {
    if (!isUnlocked()) return;
    // Nothing records leaving the foreground here, so becoming active starts a full period.
    resetInactivityTimer();
}

// MARK: locking

void DatabaseViewModel::setPendingLockRequest(std::optional<PendingLockRequest> value) {
    setIfChanged(pendingLockRequest_, value, registrar_, "pendingLockRequest");
}

void DatabaseViewModel::setIsWindowClosePending(bool value) {
    setIfChanged(isWindowClosePending_, value, registrar_, "isWindowClosePending");
}

// Editors are tracked by ID, so several can be open at once, and the lock waits until the set is
// empty. Repeating a report for the same editor changes nothing in the set.
void DatabaseViewModel::setEditorUnsaved(bool unsaved, const Uuid& editorID) {
    if (unsaved) {
        unsavedEditorIDs_.insert(editorID);
    } else {
        unsavedEditorIDs_.erase(editorID);
    }
    registrar_.notify("unsavedEditorIDs");
}

void DatabaseViewModel::requestLock(bool manuallyTriggered) {
    if (!isUnlocked()) return;
    // Open editors are asked about before the draft. With both unsaved, the request names the
    // editor; the draft gets its turn when the lock is requested again.
    if (!unsavedEditorIDs_.empty()) {
        setPendingLockRequest(PendingLockRequest{manuallyTriggered, PendingLockRequest::Reason::openEditor});
        return;
    }
    if (draft_ && draft_->hasUnsavedChanges()) {
        setPendingLockRequest(PendingLockRequest{manuallyTriggered, PendingLockRequest::Reason::draft});
        return;
    }
    // What remains here is no draft or one without unsaved changes, so dropping it loses nothing.
    discardDraft();
    lock(manuallyTriggered);
}

void DatabaseViewModel::refreshAutoFillIdentities(const KPGroup& tree) {
    if (isUnlocked() && operations_.refreshAutoFillIdentities) operations_.refreshAutoFillIdentities(tree);
}

void DatabaseViewModel::discardDraft() {
    setDraft(nullptr);
    // Both were about the edits just dropped.
    setSaveConflict(std::nullopt);
    setMergeFailure(std::nullopt);
    // AutoFill may have been given entries from the draft, so it is handed the tree that the
    // tables hold now that the draft is gone.
    if (isUnlocked() && indexes_.root() && operations_.refreshAutoFillIdentities) {
        operations_.refreshAutoFillIdentities(*indexes_.root());
    }
}

void DatabaseViewModel::lock(bool manually) {
    // The selection is remembered before the code below clears it. Locking a session that is
    // already locked skips this step; otherwise the cleared selection would overwrite the
    // remembered one.
    if (isUnlocked()) {
        std::optional<RestorableSelection> remembered;
        if (operations_.reopenLastEntrySetting() && selectedEntryID_) {
            remembered = RestorableSelection{*selectedEntryID_, selectedTag_};
        }
        setSelectionToRestore(std::move(remembered));
    }
    stopInactivityTimer(true);
    setIfChanged(backgroundEnteredAt_, std::optional<Date>(), registrar_, "backgroundEnteredAt");
    if (manually) setDidManuallyLock(true);
    operations_.clearPasteboard();
    // From here on, a device check or password check still running on a worker finds a different
    // number when it returns and cannot act on this session.
    ++lockCycleID_;
    registrar_.notify("lockCycleID");
    setCanRemoveMissingDocumentsFile(false);
    setState(State::locked());
    {
        // The draft goes with the tree in one rebuild of the tables. Wiping and freeing 100,000
        // entries takes a few hundred milliseconds: a worker drops the last references to the
        // opened tree and the draft (the rebuild hands over the tables' own).
        auto draft = std::exchange(draft_, nullptr);
        // This second reference keeps the tree alive through setRootGroup, so that the call does
        // not free it on this thread.
        auto opened = rootGroup_;
        registrar_.notify("draft");
        setRootGroup(nullptr);
        if (draft || opened) {
            runtime_.workers.submit([draft = std::move(draft), opened = std::move(opened)]() mutable {
                draft.reset();
                opened.reset();
            });
        }
    }
    setOpenedFormatVersion(std::nullopt);
    setCompositeKey(nullptr);
    setSessionKey(nullptr);
    setSessionKeyFileData(std::nullopt);
    setUnlockedMeta(std::nullopt);
    setBinaryPool(nullptr);
    // No preview of the contents outlives them.
    AttachmentPreviewFiles::removeAll();
    // The header, the merge state and the messages below describe the file as it was opened, so
    // none of them may carry over to the next unlock.
    openedHeader_.reset();
    resetPendingUploadMergeState();
    setOpenTimeSHA512(std::nullopt);
    setOpenedCloudSyncStatus(std::nullopt);
    setCloudSyncProgress(std::nullopt);
    setCloudSyncBannerText(std::nullopt);
    setSaveError(std::nullopt);
    setSaveConflict(std::nullopt);
    setMergeFailure(std::nullopt);
    setMergeSummaryMessage(std::nullopt);
    setPendingLockRequest(std::nullopt);
    setIfChanged(isConfirmingOwner_, false, registrar_, "isConfirmingOwner");
    unsavedEditorIDs_.clear();
    registrar_.notify("unsavedEditorIDs");
    setUnlockStatusMessage(statusTextForReference());
    setSearchText("");
    setNavigationPath({});
    setSelectedGroupID(std::nullopt);
    setSelectedTag(std::nullopt);
    setSelectedEntryID(std::nullopt);
    if (isWindowClosePending_) {
        // The flag is lowered before the callback, so code that the callback runs sees no close
        // still waiting. By now the keys and the tree have been let go.
        setIsWindowClosePending(false);
        if (onWindowCloseGranted) onWindowCloseGranted();
    }
}

// Drops the window close together with the lock request. If its flag stayed up, a later lock would
// close a window that the user chose to keep. The inactivity period then starts over.
void DatabaseViewModel::dismissPendingLock() {
    setPendingLockRequest(std::nullopt);
    setIsWindowClosePending(false);
    restartTimerIfUnlocked();
}

void DatabaseViewModel::discardAndLockAutomatically() {
    if (isUnlocked()) discardDraft();
    lock(false);
}

void DatabaseViewModel::keepEditing() {
    auto request = pendingLockRequest_;
    if (!request) return;
    // A lock the user asked for can be taken back without a check. Just the automatic one, where
    // somebody else may be at the keyboard, goes on to the owner check.
    if (request->manuallyTriggered) {
        dismissPendingLock();
        return;
    }
    // One check at a time: a second press while the first is asking changes nothing.
    if (isConfirmingOwner_) return;
    // An automatic lock is only held back by someone who proves to own the database; a
    // refusal or a cancelled prompt discards the edits and locks.
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    auto cycle = lockCycleID_;
    // Both ways of asking end here, with three outcomes: true keeps the session open, false
    // discards the edits and locks, and no value leaves the request pending. The confirming flag
    // is lowered in each case, so the user can try again.
    auto conclude = [weak, cycle](std::optional<bool> passed) {
        auto session = weak.lock();
        if (!session || session->lockCycleID_ != cycle) return;
        setIfChanged(session->isConfirmingOwner_, false, session->registrar_, "isConfirmingOwner");
        // No way to ask, or nothing to ask for: the request stays as it is, for the user to
        // save, discard or try again.
        if (!passed) return;
        if (*passed) {
            session->dismissPendingLock();
        } else {
            session->discardAndLockAutomatically();
        }
    };
    MainQueue& mainQueue = runtime_.mainQueue;
    // Raised before asking, because the password path can conclude during the call. Raising it
    // afterwards would leave it set and block further attempts.
    setIfChanged(isConfirmingOwner_, true, registrar_, "isConfirmingOwner");
    if (operations_.deviceOwnerAuthAvailabilityCheck()) {
        auto authenticate = operations_.deviceOwnerAuthentication;
        // The device check runs on a worker because it may wait for the user. Its answer returns
        // through the main queue, where the session state is read and changed.
        runtime_.workers.submit([authenticate, conclude, weak, cycle, &mainQueue] {
            auto passed = authenticate(std::string(ownerCheckReason));
            mainQueue.post([conclude, passed, weak, cycle] {
                if (passed) {
                    conclude(*passed);
                    return;
                }
                // The check could not be made after all: the master password stands in for it.
                auto session = weak.lock();
                if (session && session->lockCycleID_ == cycle)
                    session->confirmWithMasterPassword(session->operations_.masterPasswordPrompt, conclude);
            });
        });
        return;
    }
    confirmWithMasterPassword(operations_.masterPasswordPrompt, conclude);
}

void DatabaseViewModel::setMasterPasswordPrompt(MasterPasswordPrompt prompt) {
    operations_.masterPasswordPrompt = std::move(prompt);
}

bool DatabaseViewModel::hasMasterPassword() const {
    if (!isUnlocked() || !compositeKey_ || !operations_.masterPasswordCheck) return false;
    // A key that an empty password opens has no password part to ask for.
    return !operations_.masterPasswordCheck(SecureString(), sessionKeyFileData_, *compositeKey_);
}

// Answers once for each attempt: closed, waiting with the seconds left, passed, or wrong with the
// seconds to wait before the next try. The check itself runs on a worker. The answer may also come
// during the call, when the session is locked or a pause is running.
void DatabaseViewModel::checkMasterPassword(SecureString typed, std::function<void(MasterPasswordAnswer)> answer) {
    using Kind = MasterPasswordAnswer::Kind;
    if (!isUnlocked() || !compositeKey_ || !operations_.masterPasswordCheck) return answer({Kind::closed});
    if (auto remaining = backoff_.remainingSeconds()) return answer({Kind::waiting, *remaining});
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    auto cycle = lockCycleID_;
    auto check = operations_.masterPasswordCheck;
    auto key = compositeKey_;
    // The key file and the password sit behind shared pointers, so copies of the worker's closure
    // share one buffer and do not multiply the secrets in memory.
    auto keyFile = std::make_shared<const std::optional<SecureBytes>>(sessionKeyFileData_);
    auto password = std::make_shared<const SecureString>(std::move(typed));
    MainQueue& mainQueue = runtime_.mainQueue;
    runtime_.workers.submit([=, &mainQueue] {
        // An empty password is never put to the check. It counts as wrong, and so adds to the
        // recorded failures like any other wrong attempt.
        const bool passed = !password->empty() && check(*password, *keyFile, *key);
        mainQueue.post([=] {
            auto session = weak.lock();
            // A lock, or a lock followed by a new unlock, makes the result worthless: it was
            // measured against the earlier key. The cycle number catches the second case, where
            // isUnlocked alone would say yes.
            if (!session || session->lockCycleID_ != cycle || !session->isUnlocked()) return answer({Kind::closed});
            // Another prompt's failure started a pause meanwhile: this answer waits for it too.
            if (auto remaining = session->backoff_.remainingSeconds()) return answer({Kind::waiting, *remaining});
            if (passed) {
                session->changeBackoff([](UnlockBackoff& backoff) { backoff.reset(); });
                return answer({Kind::passed});
            }
            std::optional<int> wait;
            session->changeBackoff([&wait](UnlockBackoff& backoff) { wait = backoff.recordFailure(); });
            answer({Kind::wrong, wait.value_or(0)});
        });
    });
}

void DatabaseViewModel::confirmWithMasterPassword(const MasterPasswordPrompt& prompt,
                                                  std::function<void(std::optional<bool> passed)> conclude) {
    // Without a prompt to show or a key to test against, the outcome is \"could not ask\", which
    // leaves the lock request pending and does not count as a refusal.
    if (!prompt || !isUnlocked() || !compositeKey_) {
        conclude(std::nullopt);
        return;
    }
    std::weak_ptr<DatabaseViewModel> weak = weak_from_this();
    MasterPasswordRequest request;
    request.hasPassword = hasMasterPassword();
    // The prompt may outlive the session, so it holds it weakly and gets a closed answer once the
    // session is gone.
    request.check = [weak](SecureString typed, std::function<void(MasterPasswordAnswer)> answer) {
        auto session = weak.lock();
        if (!session) return answer({MasterPasswordAnswer::Kind::closed});
        session->checkMasterPassword(std::move(typed), std::move(answer));
    };
    // The flag is shared because the finished callback may be copied, and all copies have to agree
    // on whether an answer was given.
    auto answered = std::make_shared<bool>(false);
    const bool hasPassword = request.hasPassword;
    request.finished = [conclude, answered, hasPassword](bool passed) {
        // A prompt that finishes twice is heard once.
        if (std::exchange(*answered, true)) return;
        // With no password in the key, the prompt cannot prove anything, so neither of its answers
        // is taken as proof or as refusal.
        if (!hasPassword) return conclude(std::nullopt);
        conclude(passed);
    };
    prompt(std::move(request));
}

// Carries on with a lock that was waiting for the draft to be saved. It does nothing while a save
// is running, while an editor is unsaved or while the draft has new changes. The request keeps its
// manual or automatic origin.
void DatabaseViewModel::resumePendingLockAfterSave() {
    auto request = pendingLockRequest_;
    if (!request || request->reason != PendingLockRequest::Reason::draft || isSaving_) return;
    if (!unsavedEditorIDs_.empty() || (draft_ && draft_->hasUnsavedChanges())) return;
    requestLock(request->manuallyTriggered);
}

// Tells the window whether to close now, wait for the lock request, or ask about unsaved changes.
// In the last two cases the flag stays up until lock grants the close or dismissPendingLock
// withdraws it. A clean session closes without being locked here.
DatabaseViewModel::WindowCloseDecision DatabaseViewModel::requestWindowClose() {
    if (!isUnlocked()) return WindowCloseDecision::close;
    if (!unsavedEditorIDs_.empty()) {
        setIsWindowClosePending(true);
        requestLock(true);
        return WindowCloseDecision::awaitLockRequest;
    }
    if (draft_ && draft_->hasUnsavedChanges()) {
        setIsWindowClosePending(true);
        return WindowCloseDecision::confirmUnsavedChanges;
    }
    return WindowCloseDecision::close;
}

}  // namespace tessaly
