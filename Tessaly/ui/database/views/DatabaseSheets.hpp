#pragma once

// The database sheets as their openers make them: fresh models over the application's
// queues, sized, not yet opened.

#include <functional>
#include <memory>

#include "Tessaly/ui/database/views/DatabaseCreationView.hpp"
#include "Tessaly/ui/database/views/DatabaseDetailsView.hpp"
#include "Tessaly/ui/database/views/DatabaseExportSheet.hpp"

namespace tessaly {

struct DatabaseSheetQueues {
    MainQueue* mainQueue = nullptr;
    WorkerPool* workers = nullptr;
    Scheduler* scheduler = nullptr;
};

QDialog* newDatabaseCreationSheet(QWidget* parent, const DatabaseSheetQueues& queues,
                                  std::function<void(const CreatedDatabase&)> onCreated,
                                  DatabaseCreationView::CloudFolderPicker cloudFolderPicker = {});
// `ownsList`: the list model was made for this sheet (opened from an open database).
QDialog* newDatabaseDetailsSheet(QWidget* parent, const DatabaseSheetQueues& queues, const DatabaseReference& reference,
                                 std::shared_ptr<SessionEditing> session, DatabaseListViewModel& list, bool ownsList,
                                 DatabaseDetailsView::Hooks hooks);
QDialog* newDatabaseExportSheet(QWidget* parent, const DatabaseSheetQueues& queues, const DatabaseExportRequest& request);

}  // namespace tessaly
