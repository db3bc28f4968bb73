#pragma once

// What the entry editor decides: its texts, sections and enablement, the reveal of protected
// values, the one-time-password section, the tag and group rows, and saving, deletion, cancel
// and the lock prompt. The widget binds to it. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/EditorSession.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/entryedit/EntryEditViewModel.hpp"

namespace tessaly::ui {

struct EntryEditCompletion {
    enum class Kind { created, saved, cancelled, deleted };
    Kind kind = Kind::cancelled;
    std::optional<Uuid> entryID;  // created only

    static EntryEditCompletion created(const Uuid& id) { return {Kind::created, id}; }
    static EntryEditCompletion saved() { return {Kind::saved, std::nullopt}; }
    static EntryEditCompletion cancelled() { return {Kind::cancelled, std::nullopt}; }
    static EntryEditCompletion deleted() { return {Kind::deleted, std::nullopt}; }
    bool operator==(const EntryEditCompletion&) const = default;
};

// The user text of a setup link that could not be applied.
std::string_view setupLinkErrorMessage(OTPAuthURIError::Code code);

class EntryEditorModel : public std::enable_shared_from_this<EntryEditorModel> {
public:
    // Asks the owner of the database to prove it (polkit, else the master password); `done`
    // runs once on the main queue, true only when the owner did.
    using OwnerConfirmation = std::function<void(const std::string& reason, std::function<void(bool)> done)>;
    using CompletionHandler = std::function<void(EntryEditCompletion)>;

    struct DeleteChoice {
        std::string title;
        bool destructive = false;
        std::optional<bool> sendToRecycleBin;  // none: Cancel
    };

    static constexpr std::string_view discardTitle = "Discard changes?";
    static constexpr std::string_view discardMessage = "Your entry changes haven't been saved to this database draft yet.";
    static constexpr std::string_view lockPromptTitle = "Save your changes before locking?";
    static constexpr std::string_view lockPromptMessage = "Your entry changes haven't been saved to this database yet.";
    static constexpr std::string_view errorTitle = "Couldn\u2019t Update Entry";
    static constexpr std::string_view passwordRevealReason = "View password";
    static constexpr std::string_view secretRevealReason = "View verification code secret";
    static constexpr std::size_t usernameSuggestionLimit = 8;

    static std::shared_ptr<EntryEditorModel> make(std::shared_ptr<EntryEditViewModel> form,
                                                  EditorSession session,
                                                  CompletionHandler onComplete, OwnerConfirmation confirmOwner);
    ~EntryEditorModel();
    EntryEditorModel(const EntryEditorModel&) = delete;
    EntryEditorModel& operator=(const EntryEditorModel&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    EntryEditViewModel& form() { return *form_; }
    const std::shared_ptr<EntryEditViewModel>& sharedForm() const { return form_; }
    SessionEditing& session() { return session_.editing; }
    const Uuid& editorID() const { return editorID_; }

    // Screen.
    std::string navigationTitle() const;
    std::string saveTitle() const;
    bool isFormDisabled() const;
    bool isCancelEnabled() const;
    bool isSaveEnabled() const;
    bool showsSavingOverlay() const;
    bool showsGroupSection() const;
    bool showsDeleteSection() const;
    bool showsPreservedDataSection() const;
    bool isDeleteEnabled() const { return !isSubmitting_; }
    bool isEntryInRecycleBin() const;
    std::string deleteMessage() const;
    std::vector<DeleteChoice> deleteChoices() const;
    std::string autoTypeInheritedSequence() const;
    std::vector<std::string> usernameSuggestions() const;

    // Reveal of the password and of the verification-code secret.
    bool isPasswordVisible() const { return isPasswordVisible_; }
    bool isTOTPSecretVisible() const { return isTOTPSecretVisible_; }
    bool isAuthenticatingReveal() const { return isAuthenticatingReveal_; }
    void togglePasswordVisibility();
    void toggleTOTPSecretVisibility();

    // Presentations.
    bool showPasswordGenerator() const { return showPasswordGenerator_; }
    void setShowPasswordGenerator(bool value) { set(showPasswordGenerator_, value, "showPasswordGenerator"); }
    bool showDeleteConfirmation() const { return showDeleteConfirmation_; }
    void setShowDeleteConfirmation(bool value) { set(showDeleteConfirmation_, value, "showDeleteConfirmation"); }
    bool showDiscardConfirmation() const { return showDiscardConfirmation_; }
    void setShowDiscardConfirmation(bool value) { set(showDiscardConfirmation_, value, "showDiscardConfirmation"); }
    bool showTOTPSetupLink() const { return showTOTPSetupLink_; }
    void setShowTOTPSetupLink(bool value) { set(showTOTPSetupLink_, value, "showTOTPSetupLink"); }
    bool showGroupPicker() const { return showGroupPicker_; }
    void setShowGroupPicker(bool value) { set(showGroupPicker_, value, "showGroupPicker"); }
    bool showRemoveTOTPConfirmation() const { return showRemoveTOTPConfirmation_; }
    void setShowRemoveTOTPConfirmation(bool value) {
        set(showRemoveTOTPConfirmation_, value, "showRemoveTOTPConfirmation");
    }
    void usePassword(SecureString password) { form_->setPassword(std::move(password)); }

    // One-time-password section.
    bool hasTOTPSecret() const;
    bool showsTOTPFields() const { return hasTOTPSecret() || isManualTOTPEntryActive_; }
    bool isManualTOTPEntryActive() const { return isManualTOTPEntryActive_; }
    void enterSetupKey() { set(isManualTOTPEntryActive_, true, "isManualTOTPEntryActive"); }
    std::vector<std::int64_t> totpDigitOptions() const;
    const std::string& totpPeriodText() const { return totpPeriodText_; }
    // Typing into the Period field.
    void setTOTPPeriodText(std::string text);
    // Return or leaving the field.
    void commitTOTPPeriodText();
    void confirmRemoveTOTP();
    // The setup-link sheet's Apply; none: applied.
    std::optional<std::string> applySetupLink(std::string_view text);

    // Tags and group.
    void commitPendingTag() { form_->commitPendingTag(); }
    std::string selectedGroupName() const;
    std::vector<SessionEditing::MoveDestinationOption> groupPickerOptions() const;
    void selectGroup(const Uuid& groupID);

    // Saving, deletion, cancel and the lock prompt.
    bool isSubmitting() const { return isSubmitting_; }
    const std::optional<std::string>& editingErrorMessage() const { return editingErrorMessage_; }
    void dismissError() { set(editingErrorMessage_, std::optional<std::string>(), "editingErrorMessage"); }
    const std::optional<EntryEditCompletion>& heldCompletion() const { return heldCompletion_; }
    void submit(std::optional<bool> lockIntent = std::nullopt);
    void performDelete(bool sendToRecycleBin);
    void cancel();
    void discardChanges();
    std::optional<bool> lockPromptIntent() const;
    // The prompt is on screen while its intent holds, except while its own answer is under
    // way (a save, or the owner's check of Keep Editing).
    bool showsLockPrompt() const;
    void saveAndLock();
    void discardAndLock();
    void keepEditingAfterLockPrompt();
    bool canReleaseHeldCompletion() const;
    // The editor's alerts, as the view shows them; closing one clears what presented it.
    ui::Alert deleteConfirmationAlert();
    ui::Alert removeTOTPAlert();
    ui::Alert discardAlert();
    ui::Alert lockPromptAlert();
    ui::Alert errorAlert();

    // The view is shown and goes away.
    void appeared();
    void disappeared();

private:
    EntryEditorModel(std::shared_ptr<EntryEditViewModel> form, EditorSession session,
                     CompletionHandler onComplete, OwnerConfirmation confirmOwner);
    void start();
    template <class T>
    void set(T& field, T value, std::string_view property) {
        setIfChanged(field, std::move(value), registrar_, property);
    }
    void toggleReveal(bool& visible, std::string_view property, std::string_view reason);
    void formChanged(std::string_view property);
    void sessionChanged(std::string_view property);
    void updateUnsavedRegistration();
    void updateLockPrompt();
    void setSubmitting(bool value) { set(isSubmitting_, value, "isSubmitting"); }
    void setError(std::optional<std::string> message) { set(editingErrorMessage_, std::move(message), "editingErrorMessage"); }
    // Runs the session's save for this editor and hands `done` its own outcome: a save already
    // running is waited for first, since it may not hold this edit.
    void runOwnSave(std::function<void(std::exception_ptr)> done);
    void deliverCompletion(EntryEditCompletion completion);
    void complete(EntryEditCompletion completion);
    struct AppliedForm;
    bool formMatchesApplied() const;
    std::optional<std::shared_ptr<const DatabaseDraft>> draftInPlaceOfApplied(
        const EntryEdit* edit, const DatabaseDraft::Environment& environment, const std::optional<Uuid>& entryID) const;
    bool replaceUnsavedEdit(const EntryEdit& edit, const DatabaseDraft::Environment& environment, const Uuid& entryID);
    void takeBackAppliedEdit();

    ObservationRegistrar registrar_;
    std::shared_ptr<EntryEditViewModel> form_;
    EditorSession session_;
    // The editor keeps its session for as long as it lives, so its own calls need no check.
    std::shared_ptr<const void> sessionAlive_;
    CompletionHandler onComplete_;
    OwnerConfirmation confirmOwner_;
    Uuid editorID_ = Uuid::random();

    bool showDiscardConfirmation_ = false;
    bool showDeleteConfirmation_ = false;
    bool showPasswordGenerator_ = false;
    bool isPasswordVisible_ = false;
    bool isAuthenticatingReveal_ = false;
    std::optional<std::string> editingErrorMessage_;
    bool isSubmitting_ = false;
    std::optional<EntryEditCompletion> heldCompletion_;
    bool isTOTPSecretVisible_ = false;
    bool isManualTOTPEntryActive_ = false;
    bool showTOTPSetupLink_ = false;
    bool showGroupPicker_ = false;
    bool showRemoveTOTPConfirmation_ = false;
    std::string totpPeriodText_;

    bool completed_ = false;
    bool appeared_ = false;
    std::optional<bool> registeredUnsaved_;
    std::optional<bool> lastLockPromptIntent_;
    // The entry a first Create made, and the form as last applied: a retry after a failed
    // save updates that entry, or only saves again when nothing changed since.
    std::optional<Uuid> createdEntryID_;
    std::unique_ptr<AppliedForm> applied_;
    std::int64_t lockCycle_ = 0;
    ObservationRegistrar::Subscription formSubscription_;
    ObservationRegistrar::Subscription autoTypeSubscription_;
    ObservationRegistrar::Subscription sessionSubscription_;
    ObservationRegistrar::Subscription saveWaitSubscription_;
};

}  // namespace tessaly::ui
