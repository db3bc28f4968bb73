#pragma once

// The workspace's sheets and its merge banner. Sheets are window-modal dialogs opened with
// open() and parented to the workspace, so a lock that removes the workspace removes them.
// Escape and the title bar's close reject, which is each sheet's Cancel. Sheets of areas
// not built here come from factories; without one a plain sheet names what stands there.

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QWidget>

#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"
#include "Tessaly/ui/databaselist/DatabaseListViewModel.hpp"
#include "Tessaly/ui/workspace/PendingActions.hpp"
#include "Tessaly/ui/workspace/PendingUploadMergeBannerModel.hpp"
#include "Tessaly/ui/workspace/WorkspaceSheets.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;

namespace tessaly {

// Gives a sheet its minimum size and the common maximum height.
void applySheetSize(QWidget& sheet, SheetSize size);

class NewGroupSheetDialog final : public QDialog {
public:
    NewGroupSheetDialog(std::shared_ptr<DatabaseViewModel> session, std::optional<Uuid> parentID,
                        QWidget* parent = nullptr);
    NewGroupSheetModel& model() { return model_; }
    QLineEdit* nameField() const { return field_; }
    QPushButton* createButton() const { return create_; }

private:
    void refresh();
    void submit();
    void showError();

    NewGroupSheetModel model_;
    QLineEdit* field_;
    QPushButton* create_;
    ViewModelBinding* binding_;
    bool isShowingError_ = false;
};

class MovePickerDialog final : public QDialog {
public:
    MovePickerDialog(MovePickerModel model, QWidget* parent = nullptr);
    const MovePickerModel& model() const { return model_; }
    QListWidget* list() const { return list_; }

private:
    MovePickerModel model_;
    QListWidget* list_;
};

// The quiet news of a merged AutoFill change, above the workspace's content; hidden while
// the session holds no banner.
class PendingUploadMergeBannerView final : public QWidget {
public:
    PendingUploadMergeBannerView(std::shared_ptr<PendingUploadMergeBannerModel> model, QWidget* parent = nullptr);
    const PendingUploadMergeBannerModel& model() const { return *model_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    std::shared_ptr<PendingUploadMergeBannerModel> model_;
    QVBoxLayout* lines_;
    ViewModelBinding* binding_;
};

// The sheets of other areas, given by the application once those areas exist.
struct WorkspaceSheetFactories {
    // The group editor for one group.
    std::function<QDialog*(QWidget* parent, const std::shared_ptr<DatabaseViewModel>&, const Uuid& groupID)>
        groupEditor;
    // Merging the source entry into another.
    std::function<QDialog*(QWidget* parent, const std::shared_ptr<DatabaseViewModel>&, const Uuid& sourceEntryID)>
        entryMerge;
    // The database's details, with the application's database list (and with it the
    // application's one pending-upload drainer: a second drainer would push the same
    // queued change twice and report a false conflict).
    std::function<QDialog*(QWidget* parent, const std::shared_ptr<DatabaseViewModel>&, DatabaseListViewModel* list)>
        databaseDetails;
    // Saving a copy of a database or of its conflicted queued change.
    std::function<QDialog*(QWidget* parent, const DatabaseListScreenModel::ExportRequest&)> exportCopy;
};

// Each makes its sheet, sized, not yet opened (for a host that opens its sheets itself).
QDialog* makeNewGroupSheet(const std::shared_ptr<DatabaseViewModel>& session, std::optional<Uuid> parentID,
                           QWidget* parent);
QDialog* makeMovePicker(const std::shared_ptr<DatabaseViewModel>& session, const PendingMove& move, QWidget* parent);
QDialog* makePasswordGeneratorSheet(MainQueue* mainQueue, QWidget* parent);
// None for a group the session no longer knows.
QDialog* makeGroupEditorSheet(const WorkspaceSheetFactories& factories,
                              const std::shared_ptr<DatabaseViewModel>& session, const Uuid& groupID, QWidget* parent);
QDialog* makeEntryMergeSheet(const WorkspaceSheetFactories& factories, const std::shared_ptr<DatabaseViewModel>& session,
                             const PendingMerge& merge, QWidget* parent);
QDialog* makeDatabaseDetailsSheet(const WorkspaceSheetFactories& factories,
                                  const std::shared_ptr<DatabaseViewModel>& session, DatabaseListViewModel* list,
                                  QWidget* parent);
QDialog* makeExportCopySheet(const WorkspaceSheetFactories& factories,
                             const DatabaseListScreenModel::ExportRequest& request, QWidget* parent);

// Each opens its sheet (window-modal, deleted when closed) and calls onClosed once it closed.
QDialog* openNewGroupSheet(QWidget* parent, std::shared_ptr<DatabaseViewModel> session, std::optional<Uuid> parentID,
                           std::function<void()> onClosed = {});
QDialog* openMovePicker(QWidget* parent, const std::shared_ptr<DatabaseViewModel>& session, const PendingMove& move,
                        std::function<void()> onClosed = {});
QDialog* openPasswordGenerator(QWidget* parent, MainQueue* mainQueue, std::function<void()> onClosed = {});
QDialog* openGroupEditor(QWidget* parent, const WorkspaceSheetFactories& factories,
                         const std::shared_ptr<DatabaseViewModel>& session, const Uuid& groupID,
                         std::function<void()> onClosed = {});
QDialog* openEntryMerge(QWidget* parent, const WorkspaceSheetFactories& factories,
                        const std::shared_ptr<DatabaseViewModel>& session, const PendingMerge& merge,
                        std::function<void()> onClosed = {});
QDialog* openDatabaseDetails(QWidget* parent, const WorkspaceSheetFactories& factories,
                             const std::shared_ptr<DatabaseViewModel>& session, DatabaseListViewModel* list,
                             std::function<void()> onClosed = {});
QDialog* openExportCopy(QWidget* parent, const WorkspaceSheetFactories& factories,
                        const DatabaseListScreenModel::ExportRequest& request, std::function<void()> onClosed = {});

}  // namespace tessaly
