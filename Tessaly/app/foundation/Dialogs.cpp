/*
 * Opens message boxes and dialogs without blocking: the functions return at once and results
 * arrive through the finished signal. openAlert takes its buttons directly, while presentAlert
 * builds the box from a ui::Alert and chooses the default and escape buttons with more care. Both
 * keep the button actions in a shared list that lives as long as the signal connection. Boxes and
 * sheets delete themselves on closing, so they must be created on the heap and kept pointers go
 * stale. keepReturnInField stops Return in a text field from reaching the dialog around it.
 */
#include "Tessaly/app/foundation/Dialogs.hpp"

#include <memory>

#include <QAbstractButton>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {

// The first button in the list becomes the default, so the caller's order decides what Return
// does.
QMessageBox* openAlert(QWidget* parent, const QString& objectName, const QString& title, const QString& message,
                       std::vector<AlertButton> buttons, QMessageBox::Icon icon) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setIcon(icon);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    // The informative line does not follow setTextFormat: it would render a name from a
    // file as HTML.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    // Without a parent there is no window to be modal to, so the box blocks the whole application.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (auto& button : buttons) {
        QPushButton* added = box->addButton(button.title, button.role);
        actions->emplace_back(added, std::move(button.action));
    }
    if (!actions->empty()) box->setDefaultButton(static_cast<QPushButton*>(actions->front().first));
    // Deletion on close is deferred by Qt, so the box and its clicked button are still valid in
    // this handler.
    QObject::connect(box, &QMessageBox::finished, box, [box, actions] {
        QAbstractButton* clicked = box->clickedButton();
        for (auto& [button, action] : *actions) {
            // A button without an action merely closes the box; calling an empty function would
            // throw.
            if (button == clicked && action) action();
        }
    });
    box->open();
    return box;
}

// `alert` is needed only during this call: texts, actions and onClose are copied, since the box
// outlives it.
QMessageBox* presentAlert(QWidget* parent, const ui::Alert& alert, QMessageBox::Icon icon) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(QString::fromStdString(alert.id));
    box->setIcon(icon);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QString::fromStdString(alert.title));
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.message));
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    QPushButton* defaultButton = nullptr;
    QPushButton* cancelButton = nullptr;
    for (const auto& button : alert.buttons) {
        // Roles other than cancel and destructive end up as accept.
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (button.role == ui::AlertButton::Role::cancel) role = QMessageBox::RejectRole;
        if (button.role == ui::AlertButton::Role::destructive) role = QMessageBox::DestructiveRole;
        QPushButton* added = box->addButton(QString::fromStdString(button.title), role);
        added->setAccessibleName(QString::fromStdString(button.title));
        if (!button.identifier.empty()) added->setObjectName(QString::fromStdString(button.identifier));
        // If several buttons are marked default, the first wins; the same goes for cancel below.
        if (button.isDefault && !defaultButton) defaultButton = added;
        if (button.role == ui::AlertButton::Role::cancel && !cancelButton) cancelButton = added;
        actions->emplace_back(added, button.action);
    }
    // QMessageBox makes its first accept button the default unless told otherwise: Return
    // must never confirm a destructive choice the model did not make the default.
    for (auto& [button, action] : *actions) static_cast<QPushButton*>(button)->setAutoDefault(false);
    if (defaultButton) {
        box->setDefaultButton(defaultButton);
    } else if (cancelButton) {
        // Return falls back to the harmless choice: for "Delete" (destructive) and "Cancel" with
        // no default marked, it presses Cancel.
        box->setDefaultButton(cancelButton);
    }
    // Set explicitly so that Escape and closing the window count as a click on cancel and run its
    // action.
    if (cancelButton) box->setEscapeButton(cancelButton);
    auto onClose = alert.onClose;
    QObject::connect(box, &QMessageBox::finished, box, [box, actions, onClose] {
        QAbstractButton* clicked = box->clickedButton();
        for (auto& [button, action] : *actions) {
            if (button == clicked && action) action();
        }
        // Runs after the button's action and whichever button was clicked.
        if (onClose) onClose();
    });
    box->open();
    return box;
}

// Takes over the dialog, which is deleted after closing; `completion` receives the result code and
// may be empty.
void openSheet(QDialog* dialog, std::function<void(int)> completion) {
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (completion) QObject::connect(dialog, &QDialog::finished, dialog, std::move(completion));
    dialog->open();
}

namespace {

// Sees key presses before the field does. QLineEdit lets Return travel on to its dialog, where it
// would press the default button.
class ReturnKeeper final : public QObject {
public:
    // The field is the parent, so the filter lives exactly as long as it is needed.
    ReturnKeeper(std::function<void()> onReturn, QLineEdit* field) : QObject(field), onReturn_(std::move(onReturn)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Key_Enter is the keypad's key. Modifiers are not looked at, so Shift+Return is
            // caught too.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                onReturn_();
                // Consumes the press, so the field does not emit returnPressed for it either.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onReturn_;
};

}  // namespace

// `onReturn` must not be empty, as it is called unchecked. If installed twice on a field, the
// newer handler runs and the older one no longer sees Return.
void keepReturnInField(QLineEdit* field, std::function<void()> onReturn) {
    field->installEventFilter(new ReturnKeeper(std::move(onReturn), field));
}

}  // namespace tessaly
