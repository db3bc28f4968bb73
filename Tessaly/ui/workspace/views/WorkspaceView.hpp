#pragma once

// The window of an unlocked database: the toolbar with the search field, the banners, and
// the three columns (sidebar, content, detail) in a splitter, covered while a save runs. It
// binds to WorkspaceModel; the views of other areas (search results, tag entries, entry
// detail, entry editor, the sheets) come from factories, and a plain view says what will
// stand there while a factory is missing. Sheets and alerts are window-modal children of
// this widget, so a lock, which deletes it, takes them along.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "Tessaly/ui/lists/views/EntryListView.hpp"
#include "Tessaly/ui/workspace/AlertQueue.hpp"
#include "Tessaly/ui/workspace/PendingUploadMergeAlerts.hpp"
#include "Tessaly/ui/workspace/SaveConflictAlerts.hpp"
#include "Tessaly/ui/workspace/WorkspaceModel.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceSheetViews.hpp"

class QLineEdit;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QVBoxLayout;

namespace tessaly {

class ViewModelBinding;
class WorkspaceSidebar;
class WorkspaceEntriesColumn;

class WorkspaceView final : public QWidget {
    Q_OBJECT

public:
    using Make = std::function<QWidget*(QWidget* parent)>;
    struct Parts {
        // Detail column: the selected entry.
        std::function<QWidget*(const Uuid& entryID, QWidget* parent)> entryDetail;
        // The entry editor sheet; it reports once through `done`.
        std::function<QDialog*(const WorkspaceEditorRequest&, std::function<void(WorkspaceEditorCompletion)> done,
                               QWidget* parent)>
            entryEditor;
        // The sheets of other areas (group editor, merge, details, export).
        WorkspaceSheetFactories sheets;
        // The application's list of databases, for the details sheet.
        DatabaseListViewModel* databaseList = nullptr;
        std::function<void()> openSettings;
        // The banners above the columns (re-authentication, unsaved changes); the merge
        // banner follows them.
        Make banners;
        // The toolbar's cloud-sync warning for the session's message (the shell's button).
        std::function<QWidget*(const std::string& message, QWidget* parent)> cloudSyncWarning;
        // Wraps the content in the saving overlay; without it the content is only disabled.
        std::function<QWidget*(QWidget* content, QWidget* parent)> savingOverlay;
        // Row actions of other areas (copy items, duplicate, move, merge) put into a row's
        // menu; without them the row offers the move and the merge itself.
        std::function<void(const Uuid& entryID, QMenu&)> addEntryRowActions;
        // Ctrl+C as the workspace's own shortcut; off where a menu item gives it (Qt ignores
        // a shortcut given twice), and the item calls copy().
        bool ownsCopyShortcut = true;
        // Ctrl+C with the focus in the detail column: true when the detail copied (its
        // selection, else its entry's password). The detail then has no Ctrl+C of its own.
        std::function<bool(QWidget* focus)> copyInDetail;
    };

    WorkspaceView(std::shared_ptr<WorkspaceModel> model, Parts parts, QWidget* parent = nullptr);
    ~WorkspaceView() override;

    WorkspaceModel& model() const { return *model_; }
    QLineEdit* searchField() const { return search_; }
    WorkspaceSidebar* sidebar() const { return sidebar_; }
    WorkspaceEntriesColumn* entriesColumn() const { return entries_; }
    QToolBar* toolbar() const { return toolbar_; }
    QSplitter* splitter() const { return split_; }
    QWidget* contentView() const;
    QWidget* detailView() const { return detail_; }
    // The alert shown now, if any.
    QMessageBox* presentedAlert() const { return alert_; }

    // Ctrl+C: the detail's own copy when the focus is in it, else the focus widget's selected
    // text when it has some, else the selected entry's password.
    void copy();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void buildToolbar();
    void refreshToolbar();
    void refreshContent();
    void refreshDetail();
    void refreshTitle();
    void refreshSearchText();
    void refreshSheets();
    void focusEntriesAfterEditor(bool created);
    void presentAlerts();
    void showReadOnlyExplanation();
    QDialog* missingSheet(const char* objectName, const QString& title, QWidget* parent);
    void addDefaultRowActions(const Uuid& entryID, QMenu& menu);

    std::shared_ptr<WorkspaceModel> model_;
    Parts parts_;
    std::shared_ptr<SaveConflictAlerts> conflictAlerts_;
    std::shared_ptr<PendingUploadMergeAlerts> pendingUploadAlerts_;
    std::unique_ptr<AlertQueue> alerts_;
    QToolBar* toolbar_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* toolbarItems_ = nullptr;
    QSplitter* split_ = nullptr;
    QStackedWidget* sidebarPages_ = nullptr;
    WorkspaceSidebar* sidebar_ = nullptr;
    QWidget* vaultNotLoaded_ = nullptr;
    QStackedWidget* contentPages_ = nullptr;
    WorkspaceEntriesColumn* entries_ = nullptr;
    EntriesListFactory entriesList_;
    QWidget* searchResults_ = nullptr;
    QWidget* tagEntries_ = nullptr;
    QWidget* detail_ = nullptr;
    QVBoxLayout* detailLayout_ = nullptr;
    // Tab's way through the window: search, banners, sidebar, entries, detail, toolbar.
    std::vector<QWidget*> tabRegions_;
    struct ShownDetail {
        WorkspaceModel::Detail detail;
        std::optional<Uuid> entryID;
        bool operator==(const ShownDetail&) const = default;
    };
    std::optional<ShownDetail> shownDetail_;
    struct ShownContent {
        WorkspaceModel::Content content;
        std::optional<std::string> tag;
        std::int64_t revision;
        bool operator==(const ShownContent&) const = default;
    };
    std::optional<ShownContent> shownContent_;
    std::int64_t focusRequestSeen_ = 0;
    bool appeared_ = false;

    QPointer<QDialog> editorSheet_;
    QPointer<QDialog> newGroupSheet_;
    QPointer<QDialog> groupEditorSheet_;
    QPointer<QDialog> detailsSheet_;
    QPointer<QDialog> generatorSheet_;
    QPointer<QDialog> moveSheet_;
    QPointer<QDialog> mergeSheet_;
    QPointer<QDialog> exportSheet_;
    QPointer<QMessageBox> alert_;
    std::string alertID_;
};

}  // namespace tessaly
