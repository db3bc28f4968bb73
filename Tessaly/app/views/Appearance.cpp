/*
 * Switches the whole application between the desktop's own look and the Fusion style in light or
 * dark. A change replaces the style and the palette together, so nothing of the previous mode is
 * left behind.
 */
#include "Tessaly/app/views/Appearance.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace tessaly {

namespace {

struct DesktopLook {
    QString style;
    QPalette palette;
};

// The style is kept by name rather than by pointer, because QApplication deletes the old style
// object when a new one is set; "system" creates it afresh from the name.
DesktopLook& desktopLook() {
    // Taken before the first change, so "system" can go back to it.
    static DesktopLook look{QApplication::style()->name(), QApplication::palette()};
    return look;
}

QPalette darkPalette() {
    QPalette p;
    QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), disabled(127, 127, 127);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(90, 160, 240));
    // The calls above set a colour for every colour group, so the disabled shade must come after
    // them or it would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    return p;
}

}  // namespace

void applyAppearance(SettingsService::AppearanceMode mode) {
    // Fetched for every mode, even where it is not used, so that the first call records the
    // desktop's look before anything below changes it.
    const DesktopLook& look = desktopLook();
    switch (mode) {
        case SettingsService::AppearanceMode::system:
            QApplication::setStyle(QStyleFactory::create(look.style));
            QApplication::setPalette(look.palette);
            return;
        case SettingsService::AppearanceMode::light: {
            QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
            QApplication::setStyle(fusion);
            // The pointer is still valid here, since QApplication owns the style until another
            // replaces it.
            QApplication::setPalette(fusion->standardPalette());
            return;
        }
        case SettingsService::AppearanceMode::dark:
            QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            QApplication::setPalette(darkPalette());
            return;
    }
}

}  // namespace tessaly
