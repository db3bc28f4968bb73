#pragma once

#include <QIcon>
#include <QStyle>

namespace tessaly {

// A freedesktop theme icon, with the style's own picture where the theme lacks it.
QIcon themeIcon(const char* freedesktopName, QStyle::StandardPixmap fallback);

}  // namespace tessaly
