#pragma once

// The entry editor: a plain widget (the enrollment embeds it without a frame) and the
// window-modal sheet the workspace opens. It binds to EntryEditorModel, which decides.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QLayout>
#include <QPointer>
#include <QWidget>

#include "Tessaly/ui/foundation/FlowLayout.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/entry/views/TagCapsuleStrip.hpp"
#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"

class QComboBox;
class QCompleter;
class QDialogButtonBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStringListModel;
class QToolButton;

namespace tessaly {

class PasswordGeneratorModel;
class PasswordInputRow;
class PasswordStrengthIndicator;

// What the application joins in: the Auto-Type section (it lives with the application's
// Auto-Type views) and the generator's model.
struct EntryEditViewParts {
    struct AutoTypeSlot {
        QWidget* widget = nullptr;
        std::function<void(const std::string&)> setInheritedSequence;
    };
    std::function<AutoTypeSlot(std::shared_ptr<EntryAutoTypeForm>, const std::string& inherited, QWidget* parent)>
        autoTypeSection;
    std::function<std::shared_ptr<PasswordGeneratorModel>(std::function<void(const SecureString&)> onUse)>
        generatorModel;
};

class EntryEditView final : public QWidget {
public:
    EntryEditView(std::shared_ptr<ui::EntryEditorModel> model, EntryEditViewParts parts, QWidget* parent = nullptr);
    ~EntryEditView() override;

    ui::EntryEditorModel& model() { return *model_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    TagCapsuleStrip* tagSuggestions() const { return suggestions_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* buildBasics(QWidget* parent);
    QWidget* buildOneTimePassword(QWidget* parent);
    void refresh();
    void refreshTags();
    void refreshPresentations();
    void openGenerator();
    void openSetupLink();
    void openGroupPicker();
    void openDeleteConfirmation();
    void openRemoveTOTPConfirmation();
    void openDiscardConfirmation();
    void openLockPrompt();
    void openError();

    std::shared_ptr<ui::EntryEditorModel> model_;
    EntryEditViewParts parts_;
    QWidget* form_;
    QWidget* buttons_ = nullptr;
    QLineEdit* title_;
    QLineEdit* username_;
    QStringListModel* usernameSuggestions_;
    QCompleter* completer_;
    PasswordInputRow* password_;
    PasswordStrengthIndicator* strength_;
    QLineEdit* url_;
    QWidget* chips_;
    FlowLayout* chipsLayout_;
    QLineEdit* tagField_;
    TagCapsuleStrip* suggestions_;
    std::vector<std::string> shownTags_;
    std::vector<std::string> shownSuggestions_;
    QGroupBox* groupSection_;
    QPushButton* groupButton_;
    QWidget* totpButtons_;
    QWidget* totpFields_;
    PasswordInputRow* totpSecret_;
    QLabel* totpSecretError_;
    QLineEdit* totpPeriod_;
    QComboBox* totpDigits_;
    QLabel* totpDigitsError_;
    QComboBox* totpAlgorithm_;
    QPlainTextEdit* notes_;
    EntryEditViewParts::AutoTypeSlot autoType_;
    QGroupBox* preserved_;
    QGroupBox* deleteSection_;
    QPushButton* delete_;
    QPushButton* cancel_;
    QPushButton* save_;
    QFrame* overlay_;
    // Presentations this view has open, so that a flag set twice opens one dialog.
    QPointer<QWidget> openGenerator_;
    QPointer<QWidget> openSetupLink_;
    QPointer<QWidget> openGroupPicker_;
    QPointer<QWidget> openDelete_;
    QPointer<QWidget> openRemoveTOTP_;
    QPointer<QWidget> openDiscard_;
    QPointer<QWidget> openLockPrompt_;
    QPointer<QWidget> openError_;
    ViewModelBinding* binding_;
};

// The setup-link sheet: Apply hands the text as typed; an error stays until the next Apply.
class TOTPSetupLinkSheet final : public QDialog {
public:
    TOTPSetupLinkSheet(std::function<std::optional<std::string>(const std::string&)> onApply, QWidget* parent);
    QLineEdit* field() const { return field_; }
    QLabel* error() const { return error_; }
    QPushButton* applyButton() const { return apply_; }
    void apply();

private:
    std::function<std::optional<std::string>(const std::string&)> onApply_;
    QLineEdit* field_;
    QLabel* error_;
    QPushButton* apply_;
};

// The sheet the workspace presents: minimum width 540, height 560; closing it is Cancel.
class EntryEditSheet final : public QDialog {
public:
    EntryEditSheet(std::shared_ptr<ui::EntryEditorModel> model, EntryEditViewParts parts, QWidget* parent);
    EntryEditView* editor() const { return editor_; }
    void reject() override;

private:
    EntryEditView* editor_;
};

// How the workspace opens an editor: the session and the form; the completion reaches the
// handler after the sheet closed.
using EntryEditorCompletion = std::function<void(ui::EntryEditCompletion)>;
EntryEditSheet* openEntryEditor(QWidget* parent, EditorSession session,
                                std::shared_ptr<ui::EntryEditViewModel> form, EntryEditViewParts parts,
                                ui::EntryEditorModel::OwnerConfirmation confirmOwner, EntryEditorCompletion done);

}  // namespace tessaly
