/*
 * Each dialog here keeps a model alive for as long as its widgets show it: the history and merge
 * dialogs own theirs outright, while the icon picker shares one handed in by its caller. Each also
 * holds a ViewModelBinding and a private refresh(). The accessors lend out the live model and
 * widgets without passing on ownership, so nothing obtained from them may be used after the dialog
 * is deleted.
 */
#pragma once

// The history browser, the icon picker and the merge sheet: window-modal dialogs over their
// Qt-free models.

#include <memory>

#include <QDialog>

#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/entryedit/EntryHistoryModel.hpp"
#include "Tessaly/ui/entryedit/EntryIconPickerModel.hpp"
#include "Tessaly/ui/entryedit/EntryMergeModel.hpp"

class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tessaly {

class SessionEditing;

class EntryHistoryView final : public QDialog {
public:
    EntryHistoryView(std::shared_ptr<SessionEditing> session, const Uuid& entryID, QWidget* parent);
    ui::EntryHistoryModel& model() { return *model_; }
    QListWidget* versions() const { return list_; }
    QPushButton* restoreButton() const { return restore_; }

private:
    void refresh();
    void fillVersions();
    void rebuildDetail();
    // The version rows copy and reveal through the session.
    std::shared_ptr<SessionEditing> session_;
    // Members are destroyed before the QDialog base deletes its child widgets, so a child's
    // destructor must not reach for the model.
    std::unique_ptr<ui::EntryHistoryModel> model_;
    QStackedWidget* content_;
    QListWidget* list_;
    QScrollArea* detail_;
    QPushButton* restore_;
    // Empty is a state of its own, distinct from index 0.
    std::optional<int> shownSelection_;
    bool detailBuilt_ = false;
    bool shownUnlocked_ = false;
    // The rows the list shows, to tell when the session's history changed under it.
    std::vector<ui::EntryHistoryModel::Row> shownRows_;
    bool treeChanged_ = false;
    ViewModelBinding* binding_;
};

class EntryIconPickerView final : public QDialog {
public:
    EntryIconPickerView(std::shared_ptr<ui::EntryIconPickerModel> model, QWidget* parent);
    ui::EntryIconPickerModel& model() { return *model_; }
    QListWidget* customIcons() const { return custom_; }
    QListWidget* standardIcons() const { return standard_; }
    QPushButton* downloadButton() const { return download_; }

protected:
    // Qt delivers this for any hide, including a spontaneous one from the window system, so it
    // does not by itself mean the dialog was finished.
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    std::shared_ptr<ui::EntryIconPickerModel> model_;
    QWidget* content_;
    QPushButton* download_;
    // Starts null, so customIcons() returns null until a list has been assigned.
    QListWidget* custom_ = nullptr;
    QListWidget* standard_;
    QWidget* errorAlert_ = nullptr;
    ViewModelBinding* binding_;
};

class EntryMergeSheet final : public QDialog {
public:
    // onMerged defaults to an empty function; calling an empty std::function throws, so it has to
    // be tested first.
    EntryMergeSheet(std::shared_ptr<SessionEditing> session, const Uuid& sourceEntryID, QWidget* parent,
                    std::function<void(const Uuid&)> onMerged = {});
    ui::EntryMergeModel& model() { return *model_; }
    QLineEdit* searchField() const { return search_; }
    QPushButton* mergeButton() const { return merge_; }

private:
    void refresh();
    std::unique_ptr<ui::EntryMergeModel> model_;
    QStackedWidget* stages_;
    QLineEdit* search_;
    QListView* candidates_;
    // Declared only by name: a pointer member does not need the complete type.
    class CandidateList;
    CandidateList* candidateList_;
    QLabel* noResults_;
    QWidget* preview_;
    QVBoxLayout* previewColumn_;
    QPushButton* back_;
    QPushButton* merge_;
    QWidget* errorAlert_ = nullptr;
    ViewModelBinding* binding_;
};

}  // namespace tessaly
