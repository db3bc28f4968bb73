/*
 * Carries a group form through editing, the hand-over to the session and an asynchronous save,
 * while telling the session's locking whether this editor holds unsaved changes. Once start has
 * run, each form notification updates that registration, then the lock prompt, then the view.
 * Saving goes through submit, which gives the edit to the session first and saves second; its
 * callback either completes the editor or shows the error and leaves it open. Completion is final
 * and stops the tracking.
 */
#include "Tessaly/ui/groups/GroupEditController.hpp"

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"

namespace tessaly {

GroupEditController::GroupEditController(EditorSession session, std::unique_ptr<GroupEditViewModel> form,
                                         std::function<void()> onComplete, std::optional<Uuid> editorID)
    : session_(session),
      form_(std::move(form)),
      onComplete_(std::move(onComplete)),
      editorID_(editorID.value_or(Uuid::random())),
      self_(std::make_shared<GroupEditController*>(this)) {}

// The shared pointer is cleared first, so a save callback that runs later finds null instead of a
// dead controller. The subscriptions end before the session is told, so nothing announced by that
// call comes back here. An editor that was never started leaves the registration alone.
GroupEditController::~GroupEditController() {
    *self_ = nullptr;
    formSubscription_ = {};
    sessionSubscription_ = {};
    if (started_) session_.locking.setEditorUnsaved(false, editorID_);
}

void GroupEditController::start() {
    if (started_) return;
    started_ = true;
    formSubscription_ = form_->registrar().observe([this](std::string_view) {
        syncRegistration();
        followLockPrompt();
        registrar_.notify("form");
    });
    sessionSubscription_ = session_.locking.registrar().observe([this](std::string_view property) {
        if (property == "pendingLockRequest") followLockPrompt();
        if (property == "isSaving" || property == "pendingLockRequest") registrar_.notify(property);
    });
    // The opposite of the real state, so syncRegistration sees a difference even for an untouched
    // form: registered_ becomes true and false is then reported.
    registered_ = !holdsUnsavedChanges();  // forces the first call through
    syncRegistration();
    // A prompt already pending now is recorded without a notification; followLockPrompt announces
    // later switches.
    hadLockPrompt_ = pendingLockPrompt().has_value();
}

// The snapshot leaves out Auto-Type, so its mode and sequence are added here; otherwise a change
// made only there after a hand-over would go unnoticed.
GroupEditController::HandedOver GroupEditController::formState() const {
    const auto& autoType = form_->autoType();
    return {form_->currentSnapshot(), autoType ? autoType->mode() : GroupAutoTypeForm::Mode::inherit,
            autoType ? autoType->defaultSequence() : std::string()};
}

// After a hand-over the form is compared with what the session took, not with the group as opened.
// A name changed from A to B and handed over no longer counts, though the form still calls itself
// modified; typing C counts again.
bool GroupEditController::holdsUnsavedChanges() const {
    if (handedOver_) return formState() != *handedOver_;
    return form_->isModified();
}

bool GroupEditController::isRegisteredUnsaved() const { return session_.locking.unsavedEditorIDs().contains(editorID_); }

// Runs on every form notification, so the session is told only when the answer flips. A completed
// editor returns early and cannot register itself again.
void GroupEditController::syncRegistration() {
    if (completed_) return;
    const bool unsaved = holdsUnsavedChanges();
    if (unsaved == registered_) return;
    registered_ = unsaved;
    session_.locking.setEditorUnsaved(unsaved, editorID_);
}

// Both form and session changes lead here, because the prompt depends on both: undoing the last
// edit ends it just as a withdrawn request does.
void GroupEditController::followLockPrompt() {
    const bool prompting = pendingLockPrompt().has_value();
    if (prompting == hadLockPrompt_) return;
    // Stored before the setters notify, so a nested call sees no difference and returns.
    hadLockPrompt_ = prompting;
    // The lock prompt takes the place of the picker and the discard confirmation.
    if (prompting) {
        setShowingIconPicker(false);
        setShowDiscardConfirmation(false);
    }
    registrar_.notify("pendingLockPrompt");
}

bool GroupEditController::isBusy() const { return isSubmitting_ || session_.editing.isSaving(); }

// Covers the part of a submit during which the session does not itself report saving.
bool GroupEditController::showsSavingOverlay() const { return isSubmitting_ && !session_.editing.isSaving(); }

std::string_view GroupEditController::iconSymbol() const {
    auto symbol = standardIconSymbols(form_->iconID());
    return symbol ? *symbol : std::string_view("folder.fill");
}

std::string GroupEditController::iconPickerGroupName() const { return std::string(unicode::trimmed(form_->name())); }

void GroupEditController::showIconPicker() { setShowingIconPicker(true); }
void GroupEditController::iconPickerClosed() { setShowingIconPicker(false); }
void GroupEditController::iconChosen(std::int64_t iconID) { form_->setIconID(iconID); }

void GroupEditController::dismissError() { setEditingErrorMessage(std::nullopt); }

void GroupEditController::cancel() {
    if (isBusy()) return;
    if (form_->isModified()) {
        setShowDiscardConfirmation(true);
    } else {
        complete();
    }
}

void GroupEditController::discardChanges() {
    setShowDiscardConfirmation(false);
    complete();
}

void GroupEditController::keepEditingAfterDiscardConfirmation() { setShowDiscardConfirmation(false); }

// Having a value means there is a prompt; the bool inside is only passed on to the lock. A request
// with manuallyTriggered false still yields a present value, so callers must test the optional and
// not its content.
std::optional<bool> GroupEditController::pendingLockPrompt() const {
    const auto& request = session_.locking.pendingLockRequest();
    if (!request || completed_) return std::nullopt;
    if (request->reason != SessionLocking::PendingLockRequest::Reason::openEditor) return std::nullopt;
    if (!form_->isModified()) return std::nullopt;
    return request->manuallyTriggered;
}

void GroupEditController::saveAndLock() {
    if (auto flag = pendingLockPrompt()) submit(*flag);
}

void GroupEditController::discardAndLock() {
    // Read first, because once the editor is completed the prompt and its flag are gone.
    auto flag = pendingLockPrompt();
    if (!flag) return;
    // Completing may end this editor; the session outlives it.
    SessionLocking& locking = session_.locking;
    locking.setEditorUnsaved(false, editorID_);
    registered_ = false;
    complete();
    locking.setPendingLockRequest(std::nullopt);
    locking.requestLock(*flag);
}

void GroupEditController::keepEditingAfterLockPrompt() { session_.locking.keepEditing(); }

// Without lockFlag this is a plain save; with one, a lock carrying that flag is requested after
// the save.
void GroupEditController::submit(std::optional<bool> lockFlag) {
    if (isSubmitting_ || completed_) return;
    // Taken before the call, so a form change made during updateGroup still differs from what was
    // handed over.
    const HandedOver handing = formState();
    try {
        // If this throws, handedOver_ and the registration stay as they were and no save starts.
        session_.editing.updateGroup(form_->groupID(), form_->payload(), form_->autoTypePayload());
    } catch (const std::exception& error) {
        setEditingErrorMessage(std::string(error.what()));
        return;
    }
    // The draft holds the form now; only later changes keep the editor registered.
    handedOver_ = handing;
    session_.locking.setEditorUnsaved(false, editorID_);
    registered_ = false;
    // Registers the editor again if the form has already moved on from the state handed over.
    syncRegistration();
    setIsSubmitting(true);
    std::weak_ptr<GroupEditController*> weak = self_;
    // The callback can run after the editor or the session is gone, so it reaches the first
    // through a weak pointer and checks the lifetime of the second before using it.
    session_.editing.save([weak, target = session_, lockFlag](std::exception_ptr error) {
        auto alive = target.lifetime.lock();
        SessionEditing* session = alive ? &target.editing : nullptr;
        if (error && session) session->setSaveError(DatabaseSaveError::from(error));
        auto self = weak.lock();
        GroupEditController* editor = self ? *self : nullptr;
        if (editor) editor->setIsSubmitting(false);
        if (!lockFlag) {
            if (!editor || !session) return;
            // Asks the session instead of the callback's argument, so an error the session
            // recorded itself also keeps the editor open.
            if (!session->saveError()) {
                editor->complete();
            } else {
                // Reported once, here, in the editor that stays open.
                editor->setEditingErrorMessage(std::string(session->saveError()->what()));
                session->setSaveError(std::nullopt);
            }
            return;
        }
        // On the way to a lock the editor closes even after a failed save, and the error is left
        // in the session. The editor is not touched after this line, since completing may destroy
        // it.
        if (editor) editor->complete();
        if (!session) return;
        target.locking.setPendingLockRequest(std::nullopt);
        target.locking.requestLock(*lockFlag);
    });
}

std::optional<ui::Alert> GroupEditController::lockPromptAlert() {
    if (!pendingLockPrompt()) return std::nullopt;
    using Role = ui::AlertButton::Role;
    // The button functions hold this controller, so the alert must not be used after it is
    // destroyed.
    return ui::Alert{"group-edit.lock-prompt",
                     std::string(lockPromptTitle),
                     std::string(lockPromptMessage),
                     {{"Save and Lock", Role::normal, true, [this] { saveAndLock(); }},
                      {"Discard and Lock", Role::destructive, false, [this] { discardAndLock(); }},
                      {"Keep Editing", Role::cancel, false, [this] { keepEditingAfterLockPrompt(); }}},
                     {}};
}

std::optional<ui::Alert> GroupEditController::discardAlert() {
    if (!showDiscardConfirmation_) return std::nullopt;
    using Role = ui::AlertButton::Role;
    return ui::Alert{"group-edit.discard-confirmation",
                     std::string(discardTitle),
                     std::string(discardMessage),
                     {{"Discard Changes", Role::destructive, false, [this] { discardChanges(); }},
                      {"Keep Editing", Role::cancel, false, [this] { keepEditingAfterDiscardConfirmation(); }}},
                     [this] { setShowDiscardConfirmation(false); }};
}

std::optional<ui::Alert> GroupEditController::errorAlert() {
    if (!editingErrorMessage_) return std::nullopt;
    // The message is the error's own text, shown as it is.
    return ui::Alert{"group-edit.error",
                     std::string(errorTitle),
                     *editingErrorMessage_,
                     {{"OK", ui::AlertButton::Role::cancel, true, {}}},
                     [this] { dismissError(); }};
}

// The flag is set before anyone is told, so a nested call returns at once. onComplete_ comes last
// because it may destroy this controller.
void GroupEditController::complete() {
    if (completed_) return;
    completed_ = true;
    registrar_.notify("completed");
    if (onComplete_) onComplete_();
}

void GroupEditController::setIsSubmitting(bool value) { setIfChanged(isSubmitting_, value, registrar_, "isSubmitting"); }
void GroupEditController::setShowingIconPicker(bool value) {
    setIfChanged(isShowingIconPicker_, value, registrar_, "isShowingIconPicker");
}
void GroupEditController::setShowDiscardConfirmation(bool value) {
    setIfChanged(showDiscardConfirmation_, value, registrar_, "showDiscardConfirmation");
}
void GroupEditController::setEditingErrorMessage(std::optional<std::string> value) {
    setIfChanged(editingErrorMessage_, std::move(value), registrar_, "editingErrorMessage");
}

}  // namespace tessaly
