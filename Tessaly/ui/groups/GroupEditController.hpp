#pragma once

// What the group editor sheet decides, without Qt: Save and Cancel, the busy state and the
// saving overlay, the icon picker, the "Couldn’t Update Group" alert, the discard
// confirmation, and the editor's part in locking (its registration as holding unsaved
// changes and the lock prompt). Main queue only.
//
// After the session took the form's edit, the form may still change (a failed save leaves the
// editor open): while it differs from what was handed over the editor stays registered, so a
// lock waits for it and the lock prompt saves the newest form.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/EditorSession.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/groups/GroupEditViewModel.hpp"

namespace tessaly {

class GroupEditController {
public:
    static constexpr std::string_view title = "Edit Group";
    static constexpr std::string_view errorTitle = "Couldn’t Update Group";
    static constexpr std::string_view lockPromptTitle = "Save your changes before locking?";
    static constexpr std::string_view lockPromptMessage = "Your group changes haven't been saved to this database yet.";
    static constexpr std::string_view discardTitle = "Discard changes?";
    static constexpr std::string_view discardMessage =
        "Your group changes haven't been saved to this database draft yet.";
    static constexpr std::string_view savingText = "Saving changes...";
    static constexpr std::string_view exclusionInheritedNote =
        "A parent group is hidden from Search & AutoFill. Turn this off to show this group anyway.";

    // `onComplete` closes the sheet; it is called at most once.
    GroupEditController(EditorSession session, std::unique_ptr<GroupEditViewModel> form,
                        std::function<void()> onComplete, std::optional<Uuid> editorID = std::nullopt);
    // The view leaving the screen: the editor no longer holds anything for the session.
    ~GroupEditController();
    GroupEditController(const GroupEditController&) = delete;
    GroupEditController& operator=(const GroupEditController&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }
    GroupEditViewModel& form() { return *form_; }
    const GroupEditViewModel& form() const { return *form_; }
    const EditorSession& session() const { return session_; }
    const Uuid& editorID() const { return editorID_; }

    // The view is first shown: registers the form's state with the session.
    void start();

    bool isSubmitting() const { return isSubmitting_; }
    bool isBusy() const;
    bool isCancelEnabled() const { return !isBusy(); }
    bool isSaveEnabled() const { return !isBusy() && form_->canSave(); }
    bool showsSavingOverlay() const;
    // The symbol of the form's icon number, "folder.fill" for numbers without one.
    std::string_view iconSymbol() const;
    // The icon picker's title source: the name trimmed.
    std::string iconPickerGroupName() const;

    bool isShowingIconPicker() const { return isShowingIconPicker_; }
    void showIconPicker();
    void iconPickerClosed();
    void iconChosen(std::int64_t iconID);

    const std::optional<std::string>& editingErrorMessage() const { return editingErrorMessage_; }
    void dismissError();

    bool showsDiscardConfirmation() const { return showDiscardConfirmation_; }
    void cancel();
    void discardChanges();
    void keepEditingAfterDiscardConfirmation();

    // Present while the session holds a lock request waiting for open editors and this form
    // has changes: the request's manuallyTriggered flag.
    std::optional<bool> pendingLockPrompt() const;
    void saveAndLock();
    void discardAndLock();
    void keepEditingAfterLockPrompt();

    void save() { submit(std::nullopt); }
    void submit(std::optional<bool> lockFlag);

    // The three alerts as data, each while it is to be shown, in the order they stack: the
    // lock prompt, the discard confirmation, the error. Button titles are untranslated keys.
    std::optional<ui::Alert> lockPromptAlert();
    std::optional<ui::Alert> discardAlert();
    std::optional<ui::Alert> errorAlert();

    bool isCompleted() const { return completed_; }
    bool isRegisteredUnsaved() const;

private:
    struct HandedOver {
        GroupEditViewModel::Snapshot snapshot;
        GroupAutoTypeForm::Mode mode;
        std::string sequence;
        bool operator==(const HandedOver&) const = default;
    };
    HandedOver formState() const;
    // Whether the form holds changes the session does not have.
    bool holdsUnsavedChanges() const;
    void syncRegistration();
    void followLockPrompt();
    void complete();
    void setIsSubmitting(bool value);
    void setShowingIconPicker(bool value);
    void setShowDiscardConfirmation(bool value);
    void setEditingErrorMessage(std::optional<std::string> value);

    EditorSession session_;
    std::unique_ptr<GroupEditViewModel> form_;
    std::function<void()> onComplete_;
    Uuid editorID_;
    ObservationRegistrar registrar_;
    bool started_ = false;
    bool completed_ = false;
    bool isSubmitting_ = false;
    bool isShowingIconPicker_ = false;
    bool showDiscardConfirmation_ = false;
    std::optional<std::string> editingErrorMessage_;
    std::optional<HandedOver> handedOver_;
    bool registered_ = false;
    bool hadLockPrompt_ = false;
    // Reaches a save that finishes after the editor is gone.
    std::shared_ptr<GroupEditController*> self_;
    ObservationRegistrar::Subscription formSubscription_;
    ObservationRegistrar::Subscription sessionSubscription_;
};

}  // namespace tessaly
