#include "Tessaly/ui/lists/views/ListSymbols.hpp"

#include <QPainter>

#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

QIcon listSymbolIcon(std::string_view symbolName) {
    QIcon icon = symbolIcon(symbolName);
    // A symbol the set lacks ("folder" has only its filled form) shows the filled folder
    // rather than an empty space.
    return icon.isNull() ? symbolIcon("folder.fill") : icon;
}

QIcon listStandardIcon(std::int64_t iconID) {
    if (standardIconSymbols(iconID)) return standardEntryIcon(iconID);
    return listSymbolIcon("folder.fill");
}

QFont listCaptionFont(const QFont& body) {
    QFont font = body;
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

QPixmap tintedPixmap(const QIcon& icon, int size, const QColor& color, qreal devicePixelRatio) {
    QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

}  // namespace tessaly
