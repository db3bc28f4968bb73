/*
 * Evaluates the style's fallback icon on every call, then lets the theme lookup choose between the
 * two.
 */
#include "Tessaly/app/foundation/Icons.hpp"

#include <QApplication>

namespace tessaly {

QIcon themeIcon(const char* freedesktopName, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(freedesktopName), QApplication::style()->standardIcon(fallback));
}

}  // namespace tessaly
