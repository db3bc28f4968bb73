#pragma once

// The group editor sheet: name, icon, tags, notes, the search-and-AutoFill choice and the
// group's Auto-Type settings over a GroupEditController, which decides everything; this only
// binds. Escape works as Cancel; the lock prompt cannot be dismissed with it.

#include <functional>
#include <memory>
#include <vector>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "Tessaly/ui/entry/views/TagCapsuleStrip.hpp"
#include "Tessaly/ui/common/Alert.hpp"
#include "Tessaly/ui/groups/GroupEditController.hpp"
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"

namespace tessaly {

class ViewModelBinding;

// An alert the user answers only with one of its buttons: Escape and the window's close do
// nothing.
class UndismissableMessageBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;
    void reject() override {}

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
QMessageBox* presentUndismissableAlert(QWidget* parent, const ui::Alert& alert);

class GroupEditView final : public QDialog {
public:
    // The Auto-Type section is made by the application (its widgets live there); without a
    // factory the section shows a plain note naming what stands there.
    using AutoTypeSectionFactory = std::function<QWidget*(std::shared_ptr<GroupAutoTypeForm>, QWidget* parent)>;
    static void setDefaultAutoTypeSectionFactory(AutoTypeSectionFactory factory);

    GroupEditView(EditorSession session, std::unique_ptr<GroupEditViewModel> form,
                  std::function<void()> onComplete, AutoTypeSectionFactory autoTypeSection = {},
                  QWidget* parent = nullptr);
    ~GroupEditView() override;

    GroupEditController& controller() { return *controller_; }
    QLineEdit* nameField() const { return name_; }
    QPushButton* iconButton() const { return iconButton_; }
    QLineEdit* tagsField() const { return tagsField_; }
    QWidget* tagChips() const { return chips_; }
    TagCapsuleStrip* tagSuggestions() const { return suggestions_; }
    QPlainTextEdit* notesField() const { return notes_; }
    QCheckBox* autoFillToggle() const { return autoFillToggle_; }
    QLabel* inheritedNote() const { return inheritedNote_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QWidget* savingOverlay() const { return overlay_; }
    GroupIconPickerView* iconPicker() const { return iconPicker_; }
    QMessageBox* lockPrompt() const { return lockPrompt_; }
    QMessageBox* discardConfirmation() const { return discardBox_; }
    QMessageBox* errorAlert() const { return errorBox_; }

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void refreshChips();
    void refreshSuggestions();
    void refreshAlerts();
    void openIconPicker();

    std::unique_ptr<GroupEditController> controller_;
    QWidget* form_;
    QLineEdit* name_;
    QPushButton* iconButton_;
    QLabel* iconImage_;
    std::string_view shownIconSymbol_;
    QWidget* chips_;
    std::vector<std::string> shownChips_;
    QLineEdit* tagsField_;
    TagCapsuleStrip* suggestions_;
    std::vector<bool> suggestionSlugIsPositional_;
    QPlainTextEdit* notes_;
    QCheckBox* autoFillToggle_;
    QLabel* inheritedNote_ = nullptr;
    QPushButton* cancel_;
    QPushButton* save_;
    QWidget* overlay_;
    QPointer<GroupIconPickerView> iconPicker_;
    QPointer<QMessageBox> lockPrompt_;
    QPointer<QMessageBox> discardBox_;
    QPointer<QMessageBox> errorBox_;
    ViewModelBinding* binding_;
    bool started_ = false;
};

}  // namespace tessaly
