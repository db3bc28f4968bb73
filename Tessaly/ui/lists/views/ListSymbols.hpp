#pragma once

// The symbols the list rows draw, from the bundled set, and an icon tinted in one colour.

#include <cstdint>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace tessaly {

QIcon listSymbolIcon(std::string_view symbolName);
// The standard icon by its number; the "folder.fill" symbol for numbers out of range.
QIcon listStandardIcon(std::int64_t iconID);
// The icon's picture at `size` with every opaque pixel painted in `color`.
// The caption font of secondary lines, made from the body font.
QFont listCaptionFont(const QFont& body);
QPixmap tintedPixmap(const QIcon& icon, int size, const QColor& color, qreal devicePixelRatio);

}  // namespace tessaly
