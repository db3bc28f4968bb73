/*
 * Builds the creation, details and export sheets from one set of application queues. Each function
 * copies the queue pointers into the environment its model expects, makes a fresh model and
 * returns a new dialog with the given parent. The details sheet also receives an export
 * environment, so an export started from it uses the same queues as one opened directly. Nothing
 * here shows the dialogs; that is left to the caller.
 */
#include "Tessaly/ui/database/views/DatabaseSheets.hpp"

namespace tessaly {

namespace {

// Shared by the details and export sheets so that both exports run on the same main queue, workers
// and scheduler.
DatabaseExportModel::Environment exportEnvironment(const DatabaseSheetQueues& queues) {
    DatabaseExportModel::Environment e;
    e.mainQueue = queues.mainQueue;
    e.workers = queues.workers;
    e.scheduler = queues.scheduler;
    return e;
}

}  // namespace

QDialog* newDatabaseCreationSheet(QWidget* parent, const DatabaseSheetQueues& queues,
                                  std::function<void(const CreatedDatabase&)> onCreated,
                                  DatabaseCreationView::CloudFolderPicker cloudFolderPicker) {
    DatabaseCreationViewModel::Environment e;
    e.mainQueue = queues.mainQueue;
    e.workers = queues.workers;
    e.scheduler = queues.scheduler;
    return new DatabaseCreationView(DatabaseCreationViewModel::make(std::move(e)), std::move(onCreated), parent,
                                    std::move(cloudFolderPicker));
}

QDialog* newDatabaseDetailsSheet(QWidget* parent, const DatabaseSheetQueues& queues, const DatabaseReference& reference,
                                 std::shared_ptr<SessionEditing> session, DatabaseListViewModel& list, bool ownsList,
                                 DatabaseDetailsView::Hooks hooks) {
    DatabaseDetailsModel::Environment e;
    e.mainQueue = queues.mainQueue;
    e.scheduler = queues.scheduler;
    // Replaces whatever export environment the caller put in the hooks; the queues passed to this
    // function decide.
    hooks.exportEnvironment = exportEnvironment(queues);
    auto model = DatabaseDetailsModel::make(reference, std::move(session), list, ownsList, std::move(e));
    return new DatabaseDetailsView(std::move(model), std::move(hooks), parent);
}

QDialog* newDatabaseExportSheet(QWidget* parent, const DatabaseSheetQueues& queues, const DatabaseExportRequest& request) {
    return new DatabaseExportSheet(DatabaseExportModel::make(exportEnvironment(queues)), request, parent);
}

}  // namespace tessaly
