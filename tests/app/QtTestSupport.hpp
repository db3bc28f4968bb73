#pragma once

// Offscreen widget tests: run what the event loop holds, and keep a picture of a state.

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QCoreApplication>
#include <QWidget>

namespace tessaly::testing {

inline void drainEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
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

inline void screenshot(QWidget& widget, const char* name) {
    std::filesystem::create_directories(CALVENTO_SCREENSHOTS_DIR);
    widget.grab().save(QString::fromUtf8(CALVENTO_SCREENSHOTS_DIR) + "/" + name + ".png");
}

}  // namespace tessaly::testing
