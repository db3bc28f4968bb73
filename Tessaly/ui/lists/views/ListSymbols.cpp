#include "Tessaly/ui/lists/views/ListSymbols.hpp"

#include <QPainter>

#include "Tessaly/app/foundation/Icons.hpp"
#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

QIcon listSymbolIcon(std::string_view symbolName) {
    struct Mapping {
        std::string_view symbol;
        const char* theme;
        QStyle::StandardPixmap fallback;
    };
    static constexpr Mapping table[] = {
        {"trash", "user-trash", QStyle::SP_TrashIcon},
        {"folder", "folder", QStyle::SP_DirIcon},
        {"folder.fill", "folder", QStyle::SP_DirIcon},
        {"tag", "tag", QStyle::SP_FileDialogInfoView},
        {"tag.slash", "tag", QStyle::SP_FileDialogInfoView},
        {"key.slash", "security-low", QStyle::SP_MessageBoxWarning},
        {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning},
        {"person.badge.key.fill", "dialog-password", QStyle::SP_DialogApplyButton},
        {"clock.badge.checkmark", "appointment-soon", QStyle::SP_BrowserReload},
        {"magnifyingglass", "edit-find", QStyle::SP_FileDialogContentsView},
        {"doc.text.magnifyingglass", "edit-find", QStyle::SP_FileDialogContentsView},
        {"key.fill", "dialog-password", QStyle::SP_DialogApplyButton},
    };
    for (const auto& mapping : table)
        if (mapping.symbol == symbolName) return themeIcon(mapping.theme, mapping.fallback);
    return themeIcon("text-x-generic", QStyle::SP_FileIcon);
}

QIcon listStandardIcon(std::int64_t iconID) {
    if (iconID == 0) return themeIcon("dialog-password", QStyle::SP_DialogApplyButton);
    if (standardIconSymbols(iconID)) return themeIcon("text-x-generic", QStyle::SP_FileIcon);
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
