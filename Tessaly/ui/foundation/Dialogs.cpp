/*
 * Builds message boxes and sheets that open without blocking, so results come back through the
 * finished signal rather than a return value. Both alert functions share one path: newBox() sets
 * the texts, the buttons are added and paired with their actions, and openBox() reserves title
 * room and shows the box. Sheets are measured by fitSheet() before opening and then watched by an
 * event filter that enlarges them when wrapped text needs more height. windowRoom() supplies the
 * screen limit for both the first size and later growth. The remaining helpers attach behaviour to
 * a line edit or a file dialog, tied to that object's lifetime.
 */
#include "Tessaly/ui/foundation/Dialogs.hpp"

#include <algorithm>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpacerItem>

#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {

namespace {

// The window manager draws the title beside its own buttons, in its own (often bold) font:
// room for both, or it cuts the title short ("Delet… ntry?").
constexpr int kTitleBarControls = 160;

// Returns the box unopened, because the callers still have to add buttons and connect finished.
// The title is used twice, as window title and as main text. With WA_DeleteOnClose set, the
// returned pointer is good only until the box closes.
QMessageBox* newBox(QWidget* parent, const QString& objectName, const QString& title, const QString& message,
                    QMessageBox::Icon icon) {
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
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// Called once the box's texts are set: setting them lays the box out anew.
void openBox(QMessageBox* box) {
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarControls;
    const QScreen* screen = box->parentWidget() ? box->parentWidget()->screen() : QGuiApplication::primaryScreen();
    const int widest = screen ? screen->availableGeometry().width() : titleWidth;
    // A zero-height spacer in a new last row, spanning every column, forces the grid to be at
    // least this wide without showing anything. A title 300 pixels wide asks for 300 + 160 = 460,
    // capped at the screen's free width.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(std::min(titleWidth, widest), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    box->open();
}

}  // namespace

QMessageBox* openAlert(QWidget* parent, const QString& objectName, const QString& title, const QString& message,
                       std::vector<AlertButton> buttons, QMessageBox::Icon icon) {
    QMessageBox* box = newBox(parent, objectName, title, message, icon);
    // Shared so that the finished handler keeps the list alive after this function returns; the
    // connection, and with it the list, goes when the box is deleted.
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    for (auto& button : buttons) {
        QPushButton* added = box->addButton(button.title, button.role);
        actions->emplace_back(added, std::move(button.action));
    }
    // The first button in the caller's list answers Return, so the order of the list matters. The
    // cast back is valid because only QPushButtons were put in.
    if (!actions->empty()) box->setDefaultButton(static_cast<QPushButton*>(actions->front().first));
    QObject::connect(box, &QMessageBox::finished, box, [box, actions] {
        QAbstractButton* clicked = box->clickedButton();
        for (auto& [button, action] : *actions) {
            // Buttons are matched by pointer, and one with an empty action simply closes the box.
            // If no button was clicked, nothing matches and no action runs.
            if (button == clicked && action) action();
        }
    });
    openBox(box);
    return box;
}

std::function<void(std::optional<ui::Alert>)> alertPresenter(QWidget* view) {
    return [view = QPointer<QWidget>(view)](std::optional<ui::Alert> alert) {
        // The window is looked up when the answer arrives, not when the presenter is made, so a
        // view moved to another window in between gets its alert in the right place.
        if (view && alert) presentAlert(view->window(), *alert);
    };
}

QMessageBox* presentAlert(QWidget* parent, const ui::Alert& alert, std::optional<QMessageBox::Icon> icon) {
    // An icon passed by the caller wins over the alert's kind.
    if (!icon) {
        switch (alert.kind) {
            case ui::Alert::Kind::warning: icon = QMessageBox::Warning; break;
            case ui::Alert::Kind::information: icon = QMessageBox::Information; break;
            case ui::Alert::Kind::question: icon = QMessageBox::Question; break;
        }
    }
    QMessageBox* box = newBox(parent, QString::fromStdString(alert.id), QString::fromStdString(alert.title),
                              QString::fromStdString(alert.message), icon.value_or(QMessageBox::Warning));
    auto actions = std::make_shared<std::vector<std::pair<QAbstractButton*, std::function<void()>>>>();
    QPushButton* defaultButton = nullptr;
    QPushButton* cancelButton = nullptr;
    for (const auto& button : alert.buttons) {
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (button.role == ui::AlertButton::Role::cancel) role = QMessageBox::RejectRole;
        if (button.role == ui::AlertButton::Role::destructive) role = QMessageBox::DestructiveRole;
        QPushButton* added = box->addButton(QString::fromStdString(button.title), role);
        added->setAccessibleName(QString::fromStdString(button.title));
        if (!button.identifier.empty()) added->setObjectName(QString::fromStdString(button.identifier));
        // If several buttons are marked as default or as cancel, the first of each kind is the one
        // used.
        if (button.isDefault && !defaultButton) defaultButton = added;
        if (button.role == ui::AlertButton::Role::cancel && !cancelButton) cancelButton = added;
        actions->emplace_back(added, button.action);
    }
    // QMessageBox makes its first accept button the default unless told otherwise: Return
    // must never confirm a destructive choice the model did not make the default.
    for (auto& [button, action] : *actions) static_cast<QPushButton*>(button)->setAutoDefault(false);
    // The model's default comes first, then the cancel button. With "Delete" (destructive) and
    // "Cancel" and no default marked, Return therefore chooses "Cancel".
    if (defaultButton) {
        box->setDefaultButton(defaultButton);
    } else if (cancelButton) {
        box->setDefaultButton(cancelButton);
    }
    // Escape, or closing the window from its title bar, then counts as a click on this button, so
    // the cancel action runs as well.
    if (cancelButton) box->setEscapeButton(cancelButton);
    // Copied because the alert is only borrowed for this call, while the handler runs later, when
    // the box closes.
    auto onClose = alert.onClose;
    QObject::connect(box, &QMessageBox::finished, box, [box, actions, onClose] {
        QAbstractButton* clicked = box->clickedButton();
        for (auto& [button, action] : *actions) {
            if (button == clicked && action) action();
        }
        // Runs after the chosen button's action, and also when no button matched.
        if (onClose) onClose();
    });
    openBox(box);
    return box;
}

namespace {

// Text that wraps asks for more height once a sheet lays out again (a message appears, a
// caption gets longer); the window does not grow by itself and the layout squeezes the
// wrapped lines instead.
class GrowsForWrappedText final : public QObject {
public:
    // Being a child of the sheet, the filter is deleted along with it and needs no other owner.
    explicit GrowsForWrappedText(QWidget* sheet) : QObject(sheet), sheet_(sheet) { sheet->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // One layout pass can post several requests; the flag folds them into a single queued
        // grow().
        if (watched == sheet_ && event->type() == QEvent::LayoutRequest && !pending_) {
            pending_ = true;
            // Queued so that the sheet handles the request itself first; measuring here would
            // still see the old layout.
            QMetaObject::invokeMethod(this, [this] { grow(); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void grow() {
        // Cleared before the early returns, or a sheet that needed no growth once would never be
        // measured again.
        pending_ = false;
        QLayout* layout = sheet_->layout();
        if (!layout || !layout->hasHeightForWidth()) return;
        layout->activate();
        int needed = layout->totalHeightForWidth(sheet_->width());
        if (needed <= sheet_->height()) return;
        // A sheet 400 high that needs 460 with room for 430 becomes 430 high. The cap can also
        // fall below the present height, hence the second check: this code only enlarges, never
        // shrinks.
        needed = std::min({needed, sheet_->maximumHeight(), windowRoom(sheet_->parentWidget()).height()});
        if (needed <= sheet_->height()) return;
        sheet_->resize(sheet_->width(), needed);
    }

    QWidget* sheet_;
    bool pending_ = false;
};

}  // namespace

QSize windowRoom(const QWidget* near) {
    const QWidget* window = near ? near->window() : nullptr;
    const QScreen* screen = window ? window->screen() : QGuiApplication::primaryScreen();
    // Without a screen there is nothing to measure against, so the answer is Qt's largest widget
    // size, which limits nothing.
    if (!screen) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    // A shown window tells the frame its manager draws; before any is shown, room for a
    // title bar and thin borders.
    QMargins frame(4, 32, 4, 4);
    if (window && window->isVisible() && window->isWindow()) {
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        // QRect's right() and bottom() lie one pixel inside the true edge, but in both rectangles,
        // so the differences come out exact.
        frame = {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                 outer.bottom() - inner.bottom()};
    }
    const QSize free = screen->availableGeometry().size();
    // Free space of 1920 by 1040 with the assumed frame leaves 1912 by 1004. The lower bound of 0
    // keeps a frame larger than the screen from giving a negative size.
    return {std::max(0, free.width() - frame.left() - frame.right()),
            std::max(0, free.height() - frame.top() - frame.bottom())};
}

void fitSheet(QWidget& sheet) {
    // Brings the layout up to date first, so the hints read below reflect the sheet's present
    // contents.
    if (QLayout* layout = sheet.layout()) layout->activate();
    QSize content = sheet.sizeHint();
    // A scroll area offers a few lines' worth; the page it holds asks for all it shows.
    for (const QScrollArea* area : sheet.findChildren<QScrollArea*>()) {
        const QWidget* page = area->widget();
        // isHidden() is true only for an area hidden explicitly, so this works although the sheet
        // itself is not shown yet. An area that does not resize its page is left at its own hint.
        if (!page || !area->widgetResizable() || area->isHidden()) continue;
        const int frame = 2 * area->frameWidth();
        const QSize offered = area->sizeHint();
        // Only the shortfall is added: a page 500 high in a frame of 1 pixel needs 502, and if the
        // area offered 200 the sheet grows by 302. With several areas the shortfalls add up, even
        // for areas side by side.
        content.rwidth() += std::max(0, page->sizeHint().width() + frame - offered.width());
        content.rheight() += std::max(0, page->sizeHint().height() + frame - offered.height());
    }
    // Until someone resizes the sheet, its size() is merely Qt's default, so the minimum is the
    // starting point instead.
    QSize size = sheet.testAttribute(Qt::WA_Resized) ? sheet.size() : sheet.minimumSize();
    size = size.expandedTo(sheet.minimumSize()).expandedTo(content);
    if (QLayout* layout = sheet.layout(); layout && layout->hasHeightForWidth())
        size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
    // The sheet's own maximum holds: what does not fit scrolls inside it, its buttons stay
    // in sight. So does the screen, frame included.
    const QSize room = windowRoom(sheet.parentWidget());
    size = size.boundedTo(sheet.maximumSize()).boundedTo(room);
    // resize() cannot go below the minimum size, so a minimum larger than the room has to be
    // lowered first or it would push the sheet off the screen.
    sheet.setMinimumSize(sheet.minimumSize().boundedTo(room));
    sheet.resize(size);
}

void openSheet(QDialog* dialog, std::function<void(int)> completion) {
    fitSheet(*dialog);
    new GrowsForWrappedText(dialog);
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Connected before open(), and only if a completion was given, since calling an empty function
    // would throw.
    if (completion) QObject::connect(dialog, &QDialog::finished, dialog, std::move(completion));
    dialog->open();
}

namespace {

class ReturnKeeper final : public QObject {
public:
    ReturnKeeper(std::function<void()> onReturn, QLineEdit* field) : QObject(field), onReturn_(std::move(onReturn)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            // Modifiers are not looked at, so Shift+Return counts too.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                onReturn_();
                // Consumes the key press: the field never handles it, so its own returnPressed
                // signal does not fire either.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> onReturn_;
};

}  // namespace

void keepReturnInField(QLineEdit* field, std::function<void()> onReturn) {
    field->installEventFilter(new ReturnKeeper(std::move(onReturn), field));
}

void startInFolder(QFileDialog* dialog, FileDialogKind kind) {
    // Paths pass through Qt's file name encoding in both directions, here and in the handler
    // below, so a remembered folder comes back under the same name.
    dialog->setDirectory(QFile::decodeName(QByteArray::fromStdString(FileDialogFolders::startFolder(kind).string())));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [kind](const QString& file) {
        // remember() receives the path of the chosen file, not its folder. A cancelled dialog
        // emits no fileSelected and leaves the stored folder alone.
        FileDialogFolders::remember(kind, QFile::encodeName(file).toStdString());
    });
}

}  // namespace tessaly
