#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>

#include "Tessaly/app/foundation/SymbolIcons.hpp"
#include "Tessaly/app/foundation/Texts.hpp"
#include "Tessaly/ui/lists/views/ListSymbols.hpp"

namespace tessaly {

namespace {

constexpr int horizontalPadding = 8;
constexpr int verticalPadding = 6;
constexpr int spacing = 8;       // between the icon, text and badge columns
constexpr int lineSpacing = 2;   // between the lines of the text column
constexpr int badgeSpacing = 4;
constexpr int folderSpacing = 4;
constexpr qreal focusRingWidth = 2;

std::string translate(std::string_view english) { return trText(english).toStdString(); }

struct RowParts {
    QString title;
    QString username;
    QString folder;
    bool hasUsername = false;
    bool hasFolder = false;
    QVariantList badges;
    int reservedLines = 0;
};

RowParts partsOf(const QModelIndex& index) {
    RowParts parts;
    parts.title = index.data(Qt::DisplayRole).toString();
    const QVariant username = index.data(EntryRowRole::Username);
    parts.hasUsername = username.isValid() && !username.toString().isEmpty();
    parts.username = username.toString();
    const QVariant folder = index.data(EntryRowRole::FolderPath);
    parts.hasFolder = folder.isValid() && !folder.toString().isEmpty();
    parts.folder = folder.toString();
    parts.badges = index.data(EntryRowRole::Badges).toList();
    parts.reservedLines = index.data(EntryRowRole::ReservedLines).toInt();
    return parts;
}

int rowWidth(const QStyleOptionViewItem& option) {
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
    return option.rect.width();
}

int badgesWidth(const RowParts& parts, const QFontMetrics& caption) {
    if (parts.badges.isEmpty()) return 0;
    const int size = caption.height();
    return static_cast<int>(parts.badges.size()) * (size + badgeSpacing) - badgeSpacing;
}

int textWidth(int width, const RowParts& parts, const QFontMetrics& caption) {
    const int badges = badgesWidth(parts, caption);
    return std::max(40, width - 2 * horizontalPadding - EntryRowDelegate::iconColumn - spacing -
                            (badges > 0 ? spacing + badges : 0));
}

int wrappedHeight(const QFontMetrics& metrics, const QString& text, int width, bool wraps) {
    if (!wraps) return metrics.height();
    return metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap | Qt::TextWrapAnywhere, text).height();
}

// One line cut at its end, or the whole text wrapped.
void drawLine(QPainter* painter, const QFontMetrics& metrics, const QRect& rect, const QString& text, bool wraps) {
    if (wraps) {
        painter->drawText(rect, Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
    } else {
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(text, Qt::ElideRight, rect.width()));
    }
}

}  // namespace

QVariant entryRowData(const EntryRowContent& content, int role, const QString& rowIdentifier) {
    switch (role) {
        case Qt::DisplayRole: return qs(content.shownTitle(translate));
        case Qt::AccessibleTextRole: return qs(content.accessibleText(translate));
        case Qt::ToolTipRole: return {};
        case EntryRowRole::EntryID: return qs(content.entryID.string());
        case EntryRowRole::Username: return content.username ? QVariant(qs(*content.username)) : QVariant();
        case EntryRowRole::FolderPath: return content.folderPath ? QVariant(qs(*content.folderPath)) : QVariant();
        case EntryRowRole::Badges: {
            QVariantList kinds;
            for (const auto& badge : content.badges) kinds.append(static_cast<int>(badge.kind));
            return kinds;
        }
        case EntryRowRole::BadgeIdentifiers: {
            QStringList identifiers;
            for (const auto& badge : content.badges) identifiers.append(qs(badge.identifier));
            return identifiers;
        }
        case EntryRowRole::Identifier: return rowIdentifier;
        case EntryRowRole::IconID: return QVariant::fromValue<qlonglong>(content.iconID);
        case EntryRowRole::IsUntitled: return content.isUntitled();
        default: return {};
    }
}

EntryRowDelegate::EntryRowDelegate(QObject* parent, RowHover hover) : QStyledItemDelegate(parent), hover_(hover) {}

QColor EntryRowDelegate::badgeColor(EntryRowBadge::Tint tint) {
    switch (tint) {
        case EntryRowBadge::Tint::red: return QColor(0xE5, 0x39, 0x35);
        case EntryRowBadge::Tint::purple: return QColor(0x8E, 0x44, 0xAD);
        case EntryRowBadge::Tint::green: return QColor(0x2E, 0x9D, 0x4F);
    }
    return {};
}

QSize EntryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const RowParts parts = partsOf(index);
    const QFontMetrics body(option.font);
    const QFontMetrics caption(listCaptionFont(option.font));
    const int width = rowWidth(option);
    int height = 0;
    if (parts.reservedLines > 0) {
        height = body.height() + parts.reservedLines * (lineSpacing + caption.height());
    } else {
        const int text = textWidth(width, parts, caption);
        height = wrappedHeight(body, parts.title, text, true);
        if (parts.hasUsername) height += lineSpacing + wrappedHeight(caption, parts.username, text, true);
        if (parts.hasFolder) height += lineSpacing + caption.height();
    }
    return {std::max(width, 120), std::max(height, iconSize) + 2 * verticalPadding};
}

void EntryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);
    paintRowHover(painter, option, hover_);

    const RowParts parts = partsOf(index);
    const QFont bodyFont = option.font;
    const QFont caption = listCaptionFont(option.font);
    const QFontMetrics body(bodyFont);
    const QFontMetrics captionMetrics(caption);
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = primary;
    secondary.setAlphaF(0.62);

    painter->save();
    const QRect content = option.rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);

    // Icon column: the given picture, else the standard icon.
    QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    if (icon.isNull()) icon = standardEntryIcon(index.data(EntryRowRole::IconID).toLongLong());
    const QRect iconRect(content.left() + (iconColumn - iconSize) / 2, content.center().y() - iconSize / 2, iconSize,
                         iconSize);
    icon.paint(painter, iconRect, Qt::AlignCenter);

    const int text = textWidth(option.rect.width(), parts, captionMetrics);
    const int x = content.left() + iconColumn + spacing;
    const bool wraps = parts.reservedLines == 0;
    int height = wrappedHeight(body, parts.title, text, wraps);
    const int titleHeight = height;
    const int usernameHeight = parts.hasUsername ? wrappedHeight(captionMetrics, parts.username, text, wraps) : 0;
    if (parts.hasUsername) height += lineSpacing + usernameHeight;
    if (parts.hasFolder) height += lineSpacing + captionMetrics.height();
    int y = content.center().y() - height / 2 + (content.height() % 2 == 0 ? 1 : 0);
    y = std::max(y, content.top());

    painter->setFont(bodyFont);
    painter->setPen(primary);
    drawLine(painter, body, QRect(x, y, text, titleHeight), parts.title, wraps);
    y += titleHeight;
    painter->setFont(caption);
    painter->setPen(secondary);
    if (parts.hasUsername) {
        y += lineSpacing;
        drawLine(painter, captionMetrics, QRect(x, y, text, usernameHeight), parts.username, wraps);
        y += usernameHeight;
    }
    if (parts.hasFolder) {
        y += lineSpacing;
        const int symbol = captionMetrics.height();
        painter->drawPixmap(QRect(x, y, symbol, symbol),
                            tintedPixmap(listSymbolIcon(EntryRowContent::folderSymbol), symbol, secondary,
                                         painter->device()->devicePixelRatioF()));
        const int pathX = x + symbol + folderSpacing;
        const int pathWidth = std::max(0, x + text - pathX);
        painter->drawText(QRect(pathX, y, pathWidth, symbol), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          captionMetrics.elidedText(parts.folder, Qt::ElideLeft, pathWidth));
    }

    // Badges at the trailing edge, in the content's order.
    const int badgeSize = captionMetrics.height();
    int badgeX = content.right() + 1 - badgesWidth(parts, captionMetrics);
    for (const QVariant& kind : parts.badges) {
        const auto& badge = EntryRowBadge::of(static_cast<EntryRowBadge::Kind>(kind.toInt()));
        painter->drawPixmap(QRect(badgeX, content.center().y() - badgeSize / 2, badgeSize, badgeSize),
                            tintedPixmap(listSymbolIcon(badge.symbol), badgeSize, badgeColor(badge.tint),
                                         painter->device()->devicePixelRatioF()));
        badgeX += badgeSize + badgeSpacing;
    }
    // The row the keyboard is on before Space selects it: a selected row shows by its fill.
    if ((option.state & QStyle::State_HasFocus) && !selected) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(palette.color(QPalette::Highlight), focusRingWidth));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 4, 4);
    }
    painter->restore();
}

}  // namespace tessaly
