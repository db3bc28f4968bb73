#include "Tessaly/app/views/MasterPasswordPrompt.hpp"

#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "Tessaly/app/shell/MasterPasswordPromptModel.hpp"
#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"

namespace tessaly {

void openMasterPasswordPrompt(QWidget* window, OwnerCheck::Purpose purpose, MasterPasswordRequest request) {
    if (!window) {
        if (request.finished) request.finished(false);
        return;
    }
    // Brought forward only from behind another program: activating a window under an open
    // sheet would take the keyboard away from the prompt.
    if (!QApplication::activeWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    auto model = MasterPasswordPromptModel::make(purpose, std::move(request));
    // Over a sheet that is open, so that the sheet does not hold the keyboard.
    QWidget* parent = QApplication::activeModalWidget() ? QApplication::activeModalWidget() : window;
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("auto-type-master-password");
    dialog->setWindowTitle(QCoreApplication::translate("MasterPasswordPrompt", "Enter Master Password"));
    auto* column = new QVBoxLayout(dialog);
    auto* message = new QLabel(dialog);
    message->setObjectName("auto-type-master-password.message");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setText(trText(model->message()));
    column->addWidget(message);
    QLineEdit* field = nullptr;
    if (model->takesPassword()) {
        field = new QLineEdit(dialog);
        field->setObjectName("auto-type-master-password.field");
        field->setEchoMode(QLineEdit::Password);
        field->setAccessibleName(QCoreApplication::translate("MasterPasswordPrompt", "Master Password"));
        column->addWidget(field);
    }
    auto* error = new QLabel(dialog);
    error->setObjectName("auto-type-master-password.error");
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    error->setStyleSheet("QLabel { color: #c62828; }");
    error->hide();
    column->addWidget(error);
    auto* buttons = new QDialogButtonBox(
        model->showsCancel() ? QDialogButtonBox::Ok | QDialogButtonBox::Cancel : QDialogButtonBox::Ok, dialog);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    column->addWidget(buttons);

    // OK hands the typed password over and empties the field at once; the dialog stays up
    // until the model says it goes.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [model, field] {
        if (!field) return model->confirm(SecureString());
        SecureString typed = securePasswordText(field);
        clearPasswordEdit(field);
        model->confirm(std::move(typed));
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto refresh = [model, dialog, field, error, ok] {
        if (model->isClosed()) {
            if (dialog->isVisible()) model->passed() ? dialog->accept() : dialog->reject();
            return;
        }
        const bool hadError = !error->isHidden();
        error->setText(trText(model->errorText()));
        error->setVisible(!model->errorText().empty());
        if (field) {
            field->setEnabled(!model->isChecking());
            // The reason is read with the field, where the focus goes back to.
            field->setAccessibleDescription(error->text());
            if (!model->isChecking() && !field->hasFocus()) field->setFocus(Qt::OtherFocusReason);
        }
        ok->setEnabled(model->canConfirm(field && field->text().isEmpty()));
        if (!hadError && error->isVisible()) fitSheet(*dialog);
    };
    auto* binding = new ViewModelBinding(dialog, refresh);
    binding->watch(model->registrar);
    binding->start();
    if (field) {
        QObject::connect(field, &QLineEdit::textChanged, dialog,
                         [model, field, ok] { ok->setEnabled(model->canConfirm(field->text().isEmpty())); });
        field->setFocus(Qt::OtherFocusReason);
    } else {
        ok->setFocus(Qt::OtherFocusReason);
    }
    dialog->resize(420, dialog->sizeHint().height());
    openSheet(dialog, [model, field](int) {
        clearPasswordEdit(field);
        // Escape, Cancel or the window's close: the user gave up.
        model->cancel();
    });
}

}  // namespace tessaly
