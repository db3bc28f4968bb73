#include "Tessaly/app/foundation/Dialogs.hpp"

#include <memory>

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace tessaly {

QMessageBox* openAlert(QWidget* parent, const QString& objectName, const QString& title, const QString& message,
                       std::vector<AlertButton> buttons, QMessageBox::Icon icon) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setIcon(icon);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    // setTextFormat reaches only the main text: the informative label would render markup
    // from a file or a peer as HTML.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (auto& button : buttons) {
        QPushButton* added = box->addButton(button.title, button.role);
        actions->emplace_back(added, std::move(button.action));
    }
    if (!actions->empty()) box->setDefaultButton(static_cast<QPushButton*>(actions->front().first));
    QObject::connect(box, &QMessageBox::finished, box, [box, actions] {
        QAbstractButton* clicked = box->clickedButton();
        for (auto& [button, action] : *actions) {
            if (button == clicked && action) action();
        }
    });
    box->open();
    return box;
}

void openSheet(QDialog* dialog, std::function<void(int)> completion) {
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (completion) QObject::connect(dialog, &QDialog::finished, dialog, std::move(completion));
    dialog->open();
}

}  // namespace tessaly
