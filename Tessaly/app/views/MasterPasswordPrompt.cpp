#include "Tessaly/app/views/MasterPasswordPrompt.hpp"

#include <QCoreApplication>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"

namespace tessaly {

void openMasterPasswordPrompt(QWidget* window, OwnerCheck::Purpose purpose,
                              std::function<void(std::optional<SecureString>)> completion) {
    if (!window) return completion(std::nullopt);
    // Brought forward only from behind another program: activating a window under an open
    // sheet would take the keyboard away from the prompt.
    if (!QApplication::activeWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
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
    message->setText(trText(OwnerCheck::promptMessage(purpose)));
    column->addWidget(message);
    auto* field = new QLineEdit(dialog);
    field->setObjectName("auto-type-master-password.field");
    field->setEchoMode(QLineEdit::Password);
    field->setAccessibleName(QCoreApplication::translate("MasterPasswordPrompt", "Master Password"));
    column->addWidget(field);
    field->setFocus(Qt::OtherFocusReason);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(buttons);
    dialog->resize(420, dialog->sizeHint().height());
    openSheet(dialog, [field, completion = std::move(completion)](int result) {
        std::optional<SecureString> typed;
        if (result == QDialog::Accepted) {
            QByteArray bytes = field->text().toUtf8();
            typed = SecureString(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            bytes.fill('\0');
        }
        field->clear();
        completion(std::move(typed));
    });
}

}  // namespace tessaly
