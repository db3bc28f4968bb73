/*
 * Runs one export of a database copy as a dialog around a DatabaseExportModel. The constructor
 * hooks up the finish callback and the view binding before it hands the request to the model, so
 * what the model reports from then on reaches the dialog. Model changes lead to refresh(), which
 * opens the save panel once a payload is ready and an alert once there is an error. The panel's
 * answer goes back to the model as a destination or as a closed exporter. The dialog then ends by
 * accept() after a finish without error or after the alert's OK, or by reject() from Cancel.
 */
#include "Tessaly/ui/database/views/DatabaseExportSheet.hpp"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"

namespace tessaly {

namespace {
// Shared by all sheets in the process. When false, refresh() still updates the status text but
// creates no panel, and a destination can be given straight to destinationChosen().
bool showsExportFilePanels = true;
}

void DatabaseExportSheet::setShowsFilePanels(bool shows) { showsExportFilePanels = shows; }

DatabaseExportSheet::DatabaseExportSheet(std::shared_ptr<DatabaseExportModel> model, DatabaseExportRequest request,
                                         QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setObjectName("database-export");
    setWindowTitle(tr("Export Copy"));
    setMinimumWidth(360);
    auto* column = new QVBoxLayout(this);
    status_ = new QLabel(this);
    status_->setObjectName("database-export.status");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    status_->setText(tr("Reading %1\u2026").arg(qs(request.reference.displayName())));
    column->addWidget(status_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("database-export.cancel");
    // Cancel withdraws the request from the model before the dialog goes, because the model is
    // shared and may live on after it.
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, [this] {
        model_->setRequest(std::nullopt);
        reject();
    });
    column->addWidget(buttons);

    QPointer<DatabaseExportSheet> self(this);
    // The model may outlive the sheet, so the callback holds a guarded pointer and checks it again
    // when the timer fires. The zero delay lets the model's callback return before the sheet
    // closes.
    model_->onFinished = [self] {
        // The sheet closes once the export has ended; a failure's alert closes it instead.
        if (self && !self->model_->errorMessage()) QTimer::singleShot(0, self, [self] {
                if (self) self->accept();
            });
    };
    (new ViewModelBinding(this, [this] { refresh(); }))->watch(model_->registrar).start();
    // Last on purpose: the status text above still needed the request, and the callback and
    // binding must be in place before the model starts.
    model_->setRequest(std::move(request));
}

QFileDialog* DatabaseExportSheet::savePanel() const { return savePanel_; }
QMessageBox* DatabaseExportSheet::errorAlert() const { return alert_; }

void DatabaseExportSheet::refresh() {
    // refresh() can run many times for one export; the guarded savePanel_ keeps a second panel
    // from opening while the first exists.
    if (model_->isExporterPresented() && model_->payload() && !savePanel_) {
        status_->setText(tr("Choose where to save the copy."));
        if (!showsExportFilePanels) return;
        auto* panel = new QFileDialog(this, tr("Export Copy"));
        panel->setObjectName("database-export.save-panel");
        panel->setAcceptMode(QFileDialog::AcceptSave);
        panel->setFileMode(QFileDialog::AnyFile);
        panel->setNameFilter(tr("KeePass database (*.kdbx)"));
        startInFolder(panel, FileDialogKind::exportCopy);
        panel->selectFile(qs(model_->payload()->suggestedFilename));
        // Deletion on close also resets savePanel_ to null, so a later refresh() could open a new
        // panel.
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<DatabaseExportSheet> self(this);
        QObject::connect(panel, &QFileDialog::fileSelected, this, [self](const QString& file) {
            if (self) self->destinationChosen(std::filesystem::path(file.toStdString()));
        });
        QObject::connect(panel, &QFileDialog::rejected, this, [self] {
            if (self) self->model_->exporterClosed();  // a cancelled panel shows nothing
        });
        savePanel_ = panel;
        panel->open();
    }
    // The alert_ check keeps repeated refreshes from stacking alerts for the same error.
    if (const auto& message = model_->errorMessage(); message && !alert_) {
        QPointer<DatabaseExportSheet> self(this);
        alert_ = openAlert(this, "database-export.error", trText(DatabaseExportModel::alertTitle), trText(*message),
                           {{tr("OK"), QMessageBox::AcceptRole, [self] {
                                 if (!self) return;
                                 self->model_->dismissError();
                                 self->accept();
                             }}});
        if (auto* ok = alert_->buttons().value(0)) ok->setObjectName("database-export.error.ok");
    }
}

}  // namespace tessaly
