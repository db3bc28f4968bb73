#pragma once

// The list of known databases: the left pane of the main window. A toolbar with the add
// menu, the list (or its empty state), the row menus, and the alerts, confirmations,
// prompts and sheets the screen model asks for. It binds; DatabaseListScreenModel decides.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"

class QDialog;
class QFileDialog;
class QListView;
class QMenu;
class QMessageBox;
class QStackedWidget;
class QToolButton;

namespace tessaly {

class DatabaseListItemModel;
class ViewModelBinding;

class DatabaseListView final : public QWidget {
public:
    // Sheets of other parts of the program. Until they are built, each shows a plain view
    // that names what will stand there.
    struct Sheets {
        std::function<QDialog*(QWidget* parent)> creation;
        std::function<QDialog*(QWidget* parent, CloudProviderKind)> cloudBrowser;
        std::function<QDialog*(QWidget* parent, const DatabaseReference&)> details;
        std::function<QDialog*(QWidget* parent, const DatabaseListScreenModel::ExportRequest&)> exportCopy;
        std::function<QDialog*(QWidget* parent)> passwordGenerator;
        std::function<void()> openSettings;
    };

    DatabaseListView(DatabaseListViewModel& list, DatabaseListScreenModel::Environment environment,
                     std::optional<Uuid> selectedDatabaseID, QWidget* parent = nullptr, Sheets sheets = {});
    ~DatabaseListView() override;

    DatabaseListScreenModel& screen() { return *screen_; }
    DatabaseListItemModel& rows() { return *rows_; }
    QListView* listView() const { return listView_; }
    // The open row menu, file dialog or prompt (tests drive them).
    QMenu* rowMenu() const;
    QFileDialog* fileDialog() const;

    void setOnSelectDatabase(std::function<void(const DatabaseReference&)> action);
    // The row of the open database (none: no row marked), as the session changes.
    void setSelectedDatabaseID(std::optional<Uuid> id);
    // Opens the menu of the row at the index, at the point (in the list's viewport).
    void openRowMenu(const QModelIndex& index, const QPoint& at);

protected:
    bool event(QEvent* event) override;

private:
    QWidget* makeToolbar();
    QWidget* makeAutoFillTip();
    QWidget* makeEmptyState();
    QMenu* makeAddMenu(QWidget* parent, bool withNewDatabase);
    void refreshContent();
    void presentPicker();
    void presentSelectionAlert();
    void presentRemoval();
    void presentDiscard();
    void presentRename();
    void presentPendingUploadAlert();
    void presentSheets();
    QDialog* placeholderSheet(const QString& objectName, const QString& title, const QString& detail);
    void selectedRowAction(const std::function<void(const DatabaseReference&)>& action);

    std::unique_ptr<DatabaseListScreenModel> screen_;
    Sheets sheets_;
    DatabaseListItemModel* rows_;
    QStackedWidget* stack_;
    QListView* listView_;
    QPointer<QMenu> rowMenu_;
    QPointer<QFileDialog> fileDialog_;
    QPointer<QMessageBox> selectionAlert_;
    QPointer<QMessageBox> removalAlert_;
    QPointer<QMessageBox> discardAlert_;
    QPointer<QDialog> renamePrompt_;
    QPointer<QMessageBox> pendingUploadAlert_;
    QPointer<QDialog> detailsSheet_;
    QPointer<QDialog> generatorSheet_;
    QPointer<QDialog> cloudSheet_;
    QPointer<QDialog> creationSheet_;
    QPointer<QDialog> exportSheet_;
    QWidget* autoFillTip_ = nullptr;
};

}  // namespace tessaly
