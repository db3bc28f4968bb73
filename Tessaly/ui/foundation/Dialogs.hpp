#pragma once

// Alerts and sheets are window-modal and opened with open(): exec() would run a nested
// event loop, and session tasks would run underneath the dialog.

#include <functional>
#include <optional>
#include <vector>

#include <QMessageBox>
#include <QSize>
#include <QString>

#include "Tessaly/platform/settings/FileDialogFolders.hpp"

class QFileDialog;
class QLineEdit;
class QWidget;

namespace tessaly::ui {
struct Alert;
}

namespace tessaly {

struct AlertButton {
    QString title;
    QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
    std::function<void()> action;
};

// Title and message are shown as plain text: they may carry names from a file.
// The box deletes itself when closed; the chosen button's action runs after it closed.
QMessageBox* openAlert(QWidget* parent, const QString& objectName, const QString& title, const QString& message,
                       std::vector<AlertButton> buttons, QMessageBox::Icon icon = QMessageBox::Warning);

// Shows an alert described by a model (Tessaly/ui/common/Alert.hpp), plain text, window
// modal. The object name is the alert's id; the icon is the alert's kind unless given.
QMessageBox* presentAlert(QWidget* parent, const ui::Alert& alert, std::optional<QMessageBox::Icon> icon = {});

// A completion for a model's late answer: shows the alert it may carry in the view's
// window, or nothing once the view is gone.
std::function<void(std::optional<ui::Alert>)> alertPresenter(QWidget* view);

// The most a window's content may take on the screen of `near` (the primary screen without
// it): the screen's free area less the frame the window manager draws around a window.
QSize windowRoom(const QWidget* near);

// Sizes a sheet to open at its own size or its content's, whichever is larger (a scroll
// area's whole page counted), never beyond its own maximum nor windowRoom() of its parent.
void fitSheet(QWidget& sheet);

// A window-modal dialog opened with open() at fitSheet's size, deleted when closed; the
// completion is given the result code.
void openSheet(class QDialog* dialog, std::function<void(int result)> completion = {});

// Return (or Enter) in the field runs `onReturn` and goes no further: a field that commits
// its text on Return must not also press the dialog's default button.
void keepReturnInField(QLineEdit* field, std::function<void()> onReturn);

// Every file dialog starts where FileDialogFolders says for its kind (never the working
// folder), and the folder of the file the user chooses in it is remembered. Call it before
// selectFile(), which names the file inside that folder.
void startInFolder(QFileDialog* dialog, FileDialogKind kind);

}  // namespace tessaly
