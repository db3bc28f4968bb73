/*
 * Lays out and draws one database row, taking what to show from
 * DatabaseListItemModel::presentation. sizeHint reserves the height and paint then walks down the
 * same lines, so both build Fonts from option.font and share the spacing constants. A line or gap
 * added to one must be added to the other, or the text no longer fits its row. Nothing is kept
 * between calls; each one looks up the presentation again.
 */
#include "Tessaly/ui/databaselist/views/DatabaseRowDelegate.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include "Tessaly/ui/foundation/Icons.hpp"
#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/databaselist/views/DatabaseListItemModel.hpp"

namespace tessaly {

namespace {

constexpr int rowPadding = 8;    // around the row's content
// Also the least height of the content: sizeHint takes the larger of this and the stacked text
// lines.
constexpr int iconSize = 28;
constexpr int iconGap = 14;
// Stands above each line below the title; sizeHint adds it per line and paint steps y by it.
constexpr int lineGap = 4;
constexpr int badgeGap = 8;
constexpr int statusGap = 10;

QColor warningColor() { return QColor(0xE0, 0x7B, 0x00); }

// A font whose size was set in pixels reports a point size of -1; it keeps its size and only takes
// the weight. A 10 point base with factor 1.05 gives 10.5 points.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// The four text styles of a row, all derived from the view's font, so rows follow a change of the
// application font size.
struct Fonts {
    QFont title, badge, subtitle, caption;
    explicit Fonts(const QFont& base)
        : title(scaled(base, 1.05, QFont::DemiBold)),
          badge(scaled(base, 0.75, QFont::DemiBold)),
          subtitle(scaled(base, 0.92)),
          caption(scaled(base, 0.85)) {}
};

}  // namespace

QIcon DatabaseRowDelegate::rowIcon(const DatabaseRowPresentation& row) {
    switch (row.icon) {
        case DatabaseRowPresentation::Icon::warning: return themeIcon("dialog-warning", QStyle::SP_MessageBoxWarning);
        case DatabaseRowPresentation::Icon::local: return themeIcon("drive-harddisk", QStyle::SP_DriveHDIcon);
        case DatabaseRowPresentation::Icon::cloud:
            // The provider's picture from the bundled set; the generic cloud for a provider
            // without one (its own logo) and for one this build does not know.
            return symbolIcon(hasSymbolIcon(row.iconSymbol()) ? row.iconSymbol() : std::string_view("icloud"));
    }
    // Reached only by a value outside the cases above; a null icon paints nothing.
    return {};
}

DatabaseRowDelegate::DatabaseRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize DatabaseRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cast fails for an index of any other model, a proxy included, so a proxy put between the
    // view and the list model would bring the default size here and blank rows in paint.
    const auto* model = dynamic_cast<const DatabaseListItemModel*>(index.model());
    const auto* row = model ? model->presentation(index) : nullptr;
    if (!row) return QStyledItemDelegate::sizeHint(option, index);
    Fonts fonts(option.font);
    int height = QFontMetrics(fonts.title).height();
    if (row->subtitle) height += lineGap + QFontMetrics(fonts.subtitle).height();
    if (row->lastOpened) height += lineGap + QFontMetrics(fonts.caption).height();
    // The status line is present even when empty, so rows keep one rhythm.
    height += lineGap + QFontMetrics(fonts.caption).height();
    // Example: a title 18 high, a subtitle of 15 and two caption lines of 14 give 18 + 19 + 18 +
    // 18 = 73, and the row is 73 + 16 + 4 = 93 high.
    return {240, std::max(height, iconSize) + 2 * rowPadding + 4};
}

void DatabaseRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = dynamic_cast<const DatabaseListItemModel*>(index.model());
    const auto* row = model ? model->presentation(index) : nullptr;
    if (!row) return;
    // The view passes the same painter on to the next row, so the pen, font and render hint set
    // below must be undone. The early return above comes before save, which keeps the pair
    // balanced.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPalette& palette = option.palette;
    const QRectF frame = QRectF(option.rect).adjusted(2, 2, -2, -2);
    QPainterPath shape;
    shape.addRoundedRect(frame, 10, 10);
    // Read from the model's role and not from the State_Selected flag, so the tint follows the row
    // the model marks, whatever the view's own selection is.
    const bool selected = index.data(DatabaseListItemModel::SelectedRole).toBool();
    if (selected) {
        QColor accent = palette.color(QPalette::Highlight);
        accent.setAlphaF(0.16);
        painter->fillPath(shape, accent);
    } else {
        paintRowHover(painter, option, RowHover::row);
    }
    // The keyboard's row, whether or not it is the open one.
    if (option.state & QStyle::State_HasFocus) {
        QColor ring = palette.color(QPalette::Highlight);
        ring.setAlphaF(0.5);
        painter->setPen(QPen(ring, 1));
        painter->drawPath(shape);
    }

    Fonts fonts(option.font);
    const QColor primary = palette.color(QPalette::Text);
    const QColor secondary = palette.color(QPalette::PlaceholderText);
    // The text and icon area: 12 pixels in from the left, 8 from the other sides.
    const QRect content = option.rect.adjusted(rowPadding + 4, rowPadding, -rowPadding, -rowPadding);

    // Icon.
    const QRect iconRect(content.left(), content.top() + 2, iconSize, iconSize);
    rowIcon(*row).paint(painter, iconRect, Qt::AlignCenter);

    // QRect::right() is the last pixel inside the rectangle, so the text starts 28 - 1 + 14 = 41
    // pixels after content.left().
    int x = iconRect.right() + iconGap;
    const int right = content.right() - 12;
    int y = content.top();

    // Title line: name, then badges, each badge shortened away before the name is.
    QFontMetrics titleMetrics(fonts.title);
    QFontMetrics badgeMetrics(fonts.badge);
    // Measured ahead of the title with the same text and 12 pixels of inner width that the drawing
    // loop uses; the two sums must stay alike.
    int badgesWidth = 0;
    for (const auto& badge : row->badges)
        badgesWidth += badgeGap + badgeMetrics.horizontalAdvance(trText(badge.text)) + 12;
    // The name gets what the badges leave, but at least 40 pixels. With 200 pixels from x to right
    // and two badges whose texts are 30 wide, each badge takes 8 + 30 + 12 = 50 and the name is
    // cut at 100.
    const int titleSpace = std::max(40, right - x - badgesWidth);
    const QString title = titleMetrics.elidedText(qs(row->title), Qt::ElideRight, titleSpace);
    painter->setFont(fonts.title);
    painter->setPen(primary);
    const int titleHeight = titleMetrics.height();
    painter->drawText(QRect(x, y, titleSpace, titleHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
    // Badges follow the name as drawn, after eliding, so they sit next to a short name and not at
    // the right edge.
    int badgeX = x + titleMetrics.horizontalAdvance(title) + badgeGap;
    painter->setFont(fonts.badge);
    for (const auto& badge : row->badges) {
        const QString text = trText(badge.text);
        const int width = badgeMetrics.horizontalAdvance(text) + 12;
        // Matters when the 40 pixel floor applied and the badges no longer fit: the first one that
        // would pass the content's edge ends the loop, and those after it are left out too.
        if (badgeX + width > right + 12) break;
        const QColor tone = badge.tone == DatabaseRowPresentation::Tone::warning ? warningColor() : secondary;
        QColor fill = tone;
        fill.setAlphaF(0.12);
        const QRectF capsule(badgeX, y + (titleHeight - badgeMetrics.height() - 4) / 2.0, width, badgeMetrics.height() + 4);
        QPainterPath pill;
        pill.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter->fillPath(pill, fill);
        painter->setPen(tone);
        painter->drawText(capsule, Qt::AlignCenter | Qt::TextSingleLine, text);
        badgeX += width + badgeGap;
    }
    y += titleHeight;

    // Draws one line below the previous one and moves y past it, so the order of the calls is the
    // order on screen and a skipped line leaves no gap.
    auto drawLine = [&](const QString& text, const QFont& font, const QColor& color, Qt::TextElideMode elide) {
        QFontMetrics metrics(font);
        y += lineGap;
        painter->setFont(font);
        painter->setPen(color);
        painter->drawText(QRect(x, y, right - x, metrics.height()), Qt::AlignLeft | Qt::TextSingleLine,
                          metrics.elidedText(text, elide, right - x));
        y += metrics.height();
    };
    // Elided in the middle, which keeps both the start and the end of the text readable.
    if (row->subtitle) drawLine(qs(*row->subtitle), fonts.subtitle, secondary, Qt::ElideMiddle);
    if (row->lastOpened) drawLine(qs(*row->lastOpened), fonts.caption, secondary, Qt::ElideRight);

    // Status line.
    y += lineGap;
    QFontMetrics captionMetrics(fonts.caption);
    painter->setFont(fonts.caption);
    // Items run from left to right on one line; each is elided to the space still left, and the
    // loop stops once none remains.
    int statusX = x;
    for (const auto& item : row->statusItems) {
        if (statusX >= right) break;
        const QColor color = item.tone == DatabaseRowPresentation::Tone::warning ? warningColor() : secondary;
        if (item.isKeyFile) {
            const int size = captionMetrics.height();
            themeIcon("dialog-password", QStyle::SP_FileIcon).paint(painter, QRect(statusX, y, size, size));
            statusX += size + 4;
        }
        // A key file's text is shown as it stands, like the title; the other items go through
        // trText, like the badges.
        const QString text = item.isKeyFile ? qs(item.text) : trText(item.text);
        const QString shown = captionMetrics.elidedText(text, Qt::ElideRight, right - statusX);
        painter->setPen(color);
        painter->drawText(QRect(statusX, y, right - statusX, captionMetrics.height()), Qt::AlignLeft | Qt::TextSingleLine,
                          shown);
        statusX += captionMetrics.horizontalAdvance(shown) + statusGap;
    }
    painter->restore();
}

}  // namespace tessaly
