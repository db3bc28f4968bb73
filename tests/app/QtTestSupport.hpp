#pragma once

// Offscreen widget tests: run what the event loop holds, and keep a picture of a state.

#include <filesystem>

#include <QCoreApplication>
#include <QWidget>

namespace tessaly::testing {

inline void drainEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

inline void screenshot(QWidget& widget, const char* name) {
    std::filesystem::create_directories(CALVENTO_SCREENSHOTS_DIR);
    widget.grab().save(QString::fromUtf8(CALVENTO_SCREENSHOTS_DIR) + "/" + name + ".png");
}

}  // namespace tessaly::testing
