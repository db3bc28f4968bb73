#pragma once

// Offscreen widget tests: run what the event loop holds, keep a picture of a state, and check
// that the picture shows every text whole.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QWidget>

namespace tessaly::testing {

inline void drainEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // What deleteLater asked for goes now, as the program's own loop would let it go: a test
    // that reads a widget of a closed dialog afterwards reads freed memory every time, which
    // AddressSanitizer reports, not only when the loop happened to run the deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The grey level at `spot` of `widget` once the pointer rests at `pointer`, both in the
// widget's coordinates: a row under the pointer reads darker than a resting one.
inline int greyWithPointerAt(QWidget& widget, QPoint pointer, QPoint spot) {
    QTest::mouseMove(&widget, pointer);
    drainEvents();
    return qGray(widget.grab().toImage().pixel(spot));
}

// A shown window of the program by its object name.
template <class T>
T* findTopLevel(const char* objectName) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == objectName && widget->isVisible()) return qobject_cast<T*>(widget);
    }
    return nullptr;
}

// The end of a test over a window: the other windows it left open, then the window.
template <class Window>
void closeWindows(std::unique_ptr<Window>& window) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != window.get() && widget->isVisible()) widget->close();
    }
    window.reset();
    drainEvents();
}


// In the menu that is open now, the arrow keys step to `action` and Return chooses it, as a
// user does; fails when the menu is not open or the item cannot be reached.
inline void chooseInOpenMenu(QAction* action) {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu) << "no menu is open";
    for (int step = 0; step <= menu->actions().size() && menu->activeAction() != action; ++step) {
        QTest::keyClick(menu, Qt::Key_Down);
    }
    ASSERT_EQ(menu->activeAction(), action) << "the item is not reachable with the arrow keys";
    QTest::keyClick(menu, Qt::Key_Return);
}

// Presses a button whose menu runs its own event loop while open, and chooses `action` in it.
inline void chooseInButtonMenu(QWidget* button, QAction* action) {
    QTimer::singleShot(0, button, [action] { chooseInOpenMenu(action); });
    QTest::mouseClick(button, Qt::LeftButton);
}

namespace detail {

inline std::string describe(const QWidget& widget) {
    // Built by appending only: GCC 12 at -O2 takes a text put before a string for an
    // overlapping copy (-Wrestrict).
    std::vector<const QWidget*> steps;
    for (const QWidget* at = &widget; at; at = at->isWindow() ? nullptr : at->parentWidget()) steps.push_back(at);
    std::string path;
    for (auto at = steps.rbegin(); at != steps.rend(); ++at) {
        if (!path.empty()) path += " > ";
        path += (*at)->metaObject()->className();
        if (!(*at)->objectName().isEmpty()) {
            path += '#';
            path += (*at)->objectName().toStdString();
        }
    }
    if (const auto* label = qobject_cast<const QLabel*>(&widget); label && !label->text().isEmpty()) {
        path += " \"";
        path += label->text().left(60).toStdString();
        path += '"';
    }
    return path;
}

// Children a view scrolls into place, or an item view places by row, may lie beyond the
// visible area on purpose: only a scroll area's content must still fit its width.
inline bool scrollsItsChildren(const QWidget& parent) {
    const QWidget* owner = parent.parentWidget();
    if (!owner) return false;
    if (const auto* view = qobject_cast<const QAbstractItemView*>(owner); view && view->viewport() == &parent)
        return true;
    const auto* area = qobject_cast<const QAbstractScrollArea*>(owner);
    return area && area->viewport() == &parent;
}

inline void checkLabel(const QLabel& label) {
    if (label.text().isEmpty() || label.textFormat() == Qt::MarkdownText) return;
    const QSize hint = label.sizeHint();
    if (label.wordWrap()) {
        const int needed = label.heightForWidth(label.width());
        if (needed > label.height())
            ADD_FAILURE() << describe(label) << ": wrapped text needs " << needed << " px of height, has "
                          << label.height();
        // A single word longer than the line still overflows it.
        const int longest = label.minimumSizeHint().width();
        if (longest > label.width())
            ADD_FAILURE() << describe(label) << ": a word needs " << longest << " px of width, has " << label.width();
        return;
    }
    // Plain text is measured as shown; rich text by the label's own hint.
    QSize needed = hint;
    QSize has = label.size();
    if (label.textFormat() == Qt::PlainText || !Qt::mightBeRichText(label.text())) {
        needed = label.fontMetrics().size(0, label.text());
        has = label.contentsRect().size() - QSize(2 * label.margin(), 2 * label.margin());
    }
    if (needed.width() > has.width() || needed.height() > has.height())
        ADD_FAILURE() << describe(label) << ": text needs " << needed.width() << "x" << needed.height() << ", has "
                      << has.width() << "x" << has.height();
}

inline void checkChildren(const QWidget& parent) {
    const bool scrolls = scrollsItsChildren(parent);
    const QRect bounds = parent.rect();
    for (QObject* object : parent.children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (!child || child->isWindow() || !child->isVisible()) continue;
        const QRect geometry = child->geometry();
        if (scrolls) {
            if (!qobject_cast<QAbstractItemView*>(parent.parentWidget()) && geometry.width() > bounds.width())
                ADD_FAILURE() << describe(*child) << ": " << geometry.width() << " px wide in a viewport of "
                              << bounds.width();
        } else if (!geometry.isEmpty() && !bounds.contains(geometry)) {
            ADD_FAILURE() << describe(*child) << ": lies at " << geometry.x() << "," << geometry.y() << " "
                          << geometry.width() << "x" << geometry.height() << " outside its parent's "
                          << bounds.width() << "x" << bounds.height();
        }
        if (auto* label = qobject_cast<QLabel*>(child)) checkLabel(*label);
        // What an item view paints is its delegate's; only the scroll area frame is ours.
        if (!scrollsItsChildren(*child) || !qobject_cast<QAbstractItemView*>(child->parentWidget()))
            checkChildren(*child);
    }
}

}  // namespace detail

// Fails the test for every visible label whose text does not fit it (given its wrapping) and
// every visible widget that lies outside its parent, as a user would see text cut off.
inline void expectLaidOut(const QWidget& window) {
    if (!window.isVisible()) return;
    if (const auto* label = qobject_cast<const QLabel*>(&window)) detail::checkLabel(*label);
    detail::checkChildren(window);
}

// Keeps a picture of the widget, and checks that nothing in it is clipped.
inline void screenshot(QWidget& widget, const char* name) {
    // Layouts still waiting to run: the picture shows what the next frame shows.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    std::filesystem::create_directories(CALVENTO_SCREENSHOTS_DIR);
    widget.grab().save(QString::fromUtf8(CALVENTO_SCREENSHOTS_DIR) + "/" + name + ".png");
    SCOPED_TRACE(name);
    expectLaidOut(widget);
}

}  // namespace tessaly::testing
