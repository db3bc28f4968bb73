#pragma once

#include <QIcon>
#include <QStyle>

namespace tessaly {

// The bundled picture for a freedesktop icon name; where the set has none, the desktop
// theme's, else the style's own.
QIcon themeIcon(const char* freedesktopName, QStyle::StandardPixmap fallback);

}  // namespace tessaly
