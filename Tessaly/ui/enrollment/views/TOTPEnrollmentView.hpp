#pragma once

// Where the one-time code of an "otpauth" link is stored: a searchable list of the entries
// and "New Entry" with a group picker, under a header bar with back, title and Cancel. The
// entry editor is reached through a factory; without one a placeholder stands in its place.

#include <functional>
#include <memory>

#include <QDialog>

#include "Tessaly/ui/enrollment/TOTPEnrollmentDestination.hpp"
#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tessaly {

class EnrollmentEntryListModel;
class EnrollmentGroupListModel;

class TOTPEnrollmentView final : public QDialog {
    Q_OBJECT

public:
    // Makes the entry editor's sheet for a request, not yet shown; it reports its end through
    // the completion once.
    using EditorFactory = std::function<QDialog*(const ui::EnrollmentEditorRequest& request, const OTPAuthURI& uri,
                                                 std::function<void(ui::EntryEditCompletion)> completion,
                                                 QWidget* parent)>;

    TOTPEnrollmentView(std::unique_ptr<ui::TOTPEnrollmentViewModel> model,
                       ui::TOTPEnrollmentDestination::Environment environment, EditorFactory editor,
                       QWidget* parent = nullptr);
    ~TOTPEnrollmentView() override;

    ui::TOTPEnrollmentViewModel& model() { return *model_; }
    ui::TOTPEnrollmentDestination& destination() { return *destination_; }
    QListView* entryList() const { return entries_; }
    QListView* groupList() const { return groups_; }
    QLineEdit* searchField() const { return search_; }
    QDialog* editorSheet() const { return editorSheet_; }

private:
    void refreshScreen();
    void refreshEntries();
    void refreshEditor();
    void refreshReplace();

    std::unique_ptr<ui::TOTPEnrollmentViewModel> model_;
    std::unique_ptr<ui::TOTPEnrollmentDestination> destination_;
    EditorFactory editorFactory_;
    QStackedWidget* stack_ = nullptr;
    QToolButton* back_ = nullptr;
    QLabel* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListView* entries_ = nullptr;
    QListView* groups_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
    EnrollmentEntryListModel* entryModel_ = nullptr;
    EnrollmentGroupListModel* groupModel_ = nullptr;
    QDialog* editorSheet_ = nullptr;
    bool replaceShown_ = false;
};

}  // namespace tessaly
