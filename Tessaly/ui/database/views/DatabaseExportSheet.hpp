#pragma once

// Saving a copy: a small sheet while the bytes load, then the save panel; a failure shows
// "Couldn’t Export Database" and the sheet closes when the export has ended.

#include <filesystem>
#include <memory>

#include <QDialog>
#include <QPointer>

#include "Tessaly/ui/database/DatabaseExportModel.hpp"

class QFileDialog;
class QLabel;
class QMessageBox;

namespace tessaly {

class DatabaseExportSheet final : public QDialog {
public:
    DatabaseExportSheet(std::shared_ptr<DatabaseExportModel> model, DatabaseExportRequest request,
                        QWidget* parent = nullptr);

    DatabaseExportModel& model() { return *model_; }
    QFileDialog* savePanel() const;
    QMessageBox* errorAlert() const;
    // Tests answer the save panel through these.
    void destinationChosen(const std::filesystem::path& url) { model_->saveTo(url); }
    static void setShowsFilePanels(bool shows);

private:
    void refresh();

    std::shared_ptr<DatabaseExportModel> model_;
    QLabel* status_;
    QPointer<QFileDialog> savePanel_;
    QPointer<QMessageBox> alert_;
};

}  // namespace tessaly
