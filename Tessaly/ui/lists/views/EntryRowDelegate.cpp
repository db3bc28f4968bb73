/*
 * Turns an entry's content into role values, and measures and paints list rows from those roles.
 * The full measurement in sizeHint() and the drawing in paint() both collect their data with
 * partsOf() and wrap it with the same cached FontLines, so the height given to a row matches the
 * lines drawn in it. Before measuring in full, sizeHint() tries a shortcut that only adds up line
 * heights. A change to a padding, a column width or a wrapping rule therefore has to reach the
 * shortcut, the full measurement and paint() together.
 */
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/entry/FaviconService.hpp"
#include "Tessaly/ui/lists/views/EntryRowWebsiteIcons.hpp"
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
};

// An absent role and an empty string both count as no line, so the flags, not the strings, decide
// whether a line takes up height.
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
    return parts;
}

// Measures against the viewport, which leaves out the scroll bars and the frame. paint() takes its
// width from option.rect, so the two agree on line breaks when a row spans the viewport.
int rowWidth(const QStyleOptionViewItem& option) {
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) return view->viewport()->width();
    return option.rect.width();
}

// Badges are as large as a caption line.
int badgesWidth(qsizetype count, int captionHeight) {
    if (count == 0) return 0;
    // The gap after the last badge is taken off again: three badges at a caption height of 12 need
    // 3 * 16 - 4 = 44 pixels.
    return static_cast<int>(count) * (captionHeight + badgeSpacing) - badgeSpacing;
}

// A row holds each kind of badge at most once.
constexpr int mostBadges = 3;

// The badge column costs its own spacing only when there are badges. A row 300 wide with 44 pixels
// of badges leaves 300 - 16 - 28 - 8 - 52 = 196 for text. The floor of 40 keeps the width positive
// in a very narrow list, where the text may then run past its column.
int textWidth(int width, int badges) {
    return std::max(40, width - 2 * horizontalPadding - EntryRowDelegate::iconColumn - spacing -
                            (badges > 0 ? spacing + badges : 0));
}

int textWidth(int width, const RowParts& parts, int captionHeight) {
    return textWidth(width, badgesWidth(parts.badges.size(), captionHeight));
}

// Lines of the whole text, broken between words where it can and inside a word longer than
// the line; the same lines are measured and painted. Returns the height.
int layOut(QTextLayout& layout, const QString& text, const QFont& font, int width) {
    QString shown = text;
    // QTextLayout does not break a line at a newline character, but it does at a line separator.
    // The replacement is made in a copy and keeps the length of the text.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the height is read, because setting it decides how much
        // text the line takes.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Rounded up so that a fractional last line is not cut off.
    return static_cast<int>(std::ceil(y));
}

// The icon sets the least height: text 18 high gives 24 + 12 = 36, text 40 high gives 40 + 12 =
// 52.
int rowHeight(int textHeight) { return std::max(textHeight, EntryRowDelegate::iconSize) + 2 * verticalPadding; }

}  // namespace

// Absent optional values become invalid variants, which partsOf() reads as a missing line.
// EntryRowRole::Lines falls to the default branch, so a model that answers only through this
// function gets the full measurement in sizeHint().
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
        case EntryRowRole::WebsiteHost: {
            // Parsed only for the rows painted with website icons on.
            auto host = FaviconService::iconHost(content.url);
            return host ? QVariant(qs(*host)) : QVariant();
        }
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

// Measures each printable ASCII character once, so later checks are plain sums. Advances are
// rounded up to whole 64ths: 7.3 pixels is 467.2 and is stored as 468, so a sum never comes out
// below the sum of the exact advances. lineHeight_ is read from metrics_, which must stay declared
// before it.
EntryRowDelegate::FontLines::FontLines(const QFont& font) : font_(font), metrics_(font), lineHeight_(metrics_.height()) {
    const QFontMetricsF exact(font);
    for (std::size_t i = 0; i < advances_.size(); ++i)
        advances_[i] = static_cast<std::uint32_t>(std::ceil(exact.horizontalAdvance(QChar(static_cast<char16_t>(' ' + i))) * 64));
}

// Adds the stored advances, a quarter more and two pixels, and compares in 64ths. Ten characters
// of 8 pixels sum to 5120, plus 1280 and 128 makes 6528, so they pass at a width of 102 and not at
// 101. A negative width counts as 0, because the cast to unsigned would otherwise make it huge.
template <typename Text>
bool EntryRowDelegate::FontLines::sumFits(const Text& text, int width) const {
    std::uint64_t sum = 0;
    for (const auto unit : text) {
        const auto code = static_cast<std::uint32_t>(unit);
        // Also guards the index into advances_. Newlines, tabs and non-ASCII characters end the
        // check here, so a text that passes has no line break in it.
        if (code < ' ' || code > '~') return false;
        sum += advances_[code - ' '];
    }
    // Shaping only kerns or joins these characters; a quarter more covers any kerning a font
    // adds, so a text that passes this fits when shaped.
    return sum + sum / 4 + 2 * 64 <= static_cast<std::uint64_t>(std::max(width, 0)) * 64;
}

bool EntryRowDelegate::FontLines::surelyFits(QStringView text, int width) const {
    return sumFits(std::u16string_view(text.utf16(), static_cast<std::size_t>(text.size())), width);
}

bool EntryRowDelegate::FontLines::surelyFits(std::string_view utf8, int width) const {
    // Bytes of other characters are above '~'.
    return sumFits(std::basic_string_view<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()), width);
}

bool EntryRowDelegate::FontLines::fitsOneLine(const QString& text, int width) const {
    // Most texts are proved to fit without shaping them; the rest are measured.
    if (surelyFits(text, width)) return true;
    // A newline forces the wrapped layout even when the characters would fit, since the advance of
    // the whole string says nothing about breaks.
    return !text.contains(QLatin1Char('\n')) && metrics_.horizontalAdvance(text) <= width;
}

int EntryRowDelegate::FontLines::height(const QString& text, int width) const {
    // The single-line height is the whole-pixel lineHeight_, the same number the shortcut in
    // sizeHint() adds up, so both ways give a row the same height.
    if (fitsOneLine(text, width)) return lineHeight_;
    QTextLayout layout;
    return layOut(layout, text, font_, width);
}

// Paints the text as height() measured it, from the top of `rect`.
void EntryRowDelegate::FontLines::draw(QPainter* painter, const QRect& rect, const QString& text) const {
    // Repeats the test height() made, so the same width leads to the same branch. This branch
    // draws with the painter's font, so the caller must have set the matching font before; the
    // layout below carries font_ itself. Both take the painter's pen.
    if (fitsOneLine(text, rect.width())) {
        painter->drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
        return;
    }
    QTextLayout layout;
    layOut(layout, text, font_, rect.width());
    layout.draw(painter, rect.topLeft());
}

const EntryRowDelegate::Fonts& EntryRowDelegate::fontsFor(const QFont& body) const {
    // Building a FontLines measures 95 characters, so one pair is kept until a different body font
    // comes. The returned reference is valid only until a call with another font replaces the
    // pair.
    if (!fonts_ || fonts_->body.font() != body) fonts_.emplace(Fonts{FontLines(body), FontLines(listCaptionFont(body))});
    return *fonts_;
}

QSize EntryRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Fonts& fonts = fontsFor(option.font);
    const int captionHeight = fonts.caption.lineHeight();
    const int width = rowWidth(option);
    // The minimum of 120 applies only to the reported width; the lines are still broken at the
    // real one.
    const int shownWidth = std::max(width, 120);
    // The layout asks this of every row: where the model tells the lines and they surely fit
    // on one line beside as many badges as a row can hold, the height is a sum of line heights.
    const QVariant quick = index.data(EntryRowRole::Lines);
    // The type is checked before the cast, because constData() is untyped. The pointer leads into
    // `quick`, which must stay alive as long as `lines` is used.
    const auto* lines = quick.metaType() == QMetaType::fromType<EntryRowLines>()
                             ? static_cast<const EntryRowLines*>(quick.constData())
                             : nullptr;
    if (lines && lines->title && lines->username) {
        // Assumes the most badges without asking for them, which gives the smallest text column a
        // row of this width can have. What fits there also fits beside fewer badges, so the result
        // holds whatever the row carries.
        const int narrowest = textWidth(width, badgesWidth(mostBadges, captionHeight));
        const bool hasUsername = !lines->username->empty();
        if (fonts.body.surelyFits(*lines->title, narrowest) &&
            (!hasUsername || fonts.caption.surelyFits(*lines->username, narrowest))) {
            int height = fonts.body.lineHeight();
            if (hasUsername) height += lineSpacing + captionHeight;
            if (lines->hasFolder) height += lineSpacing + captionHeight;
            return {shownWidth, rowHeight(height)};
        }
    }
    const RowParts parts = partsOf(index);
    const int text = textWidth(width, parts, captionHeight);
    int height = fonts.body.height(parts.title, text);
    if (parts.hasUsername) height += lineSpacing + fonts.caption.height(parts.username, text);
    // The folder path counts as one line whatever its length, because paint() elides it instead of
    // wrapping it.
    if (parts.hasFolder) height += lineSpacing + captionHeight;
    return {shownWidth, rowHeight(height)};
}

void EntryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Text and icon are drawn by hand further down, so the style gets an option without them and
    // supplies only the background.
    background.text.clear();
    background.icon = QIcon();
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);
    // Comes after the background and before the content, so the hover lies over the one and under
    // the other.
    paintRowHover(painter, option, hover_);

    const RowParts parts = partsOf(index);
    const Fonts& fonts = fontsFor(option.font);
    const QFontMetrics& captionMetrics = fonts.caption.metrics();
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    const QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = primary;
    secondary.setAlphaF(0.62);

    painter->save();
    const QRect content = option.rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);

    // Icon column: the custom picture, else the website's when it is here, else the standard icon.
    const QRect iconRect(content.left() + (iconColumn - iconSize) / 2, content.center().y() - iconSize / 2, iconSize,
                         iconSize);
    QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    // The conditions are ordered so that the host role, which may mean parsing a URL, is asked for
    // only when there is no custom icon and website icons are on.
    const QPixmap website =
        icon.isNull() && websiteIcons_ && websiteIcons_->enabled() ? websiteIcons_->websiteIcon(index.data(EntryRowRole::WebsiteHost).toString())
                                       : QPixmap();
    if (!website.isNull()) {
        // The pixmap may hold more device pixels than it covers: 48 pixels at a ratio of 2 are
        // shown 24 wide. It is centred at that size rather than stretched, so a picture that is
        // not square keeps its shape.
        const QSize shown = website.deviceIndependentSize().toSize();
        painter->drawPixmap(QRect(QPoint(iconRect.center().x() + 1 - shown.width() / 2,
                                         iconRect.center().y() + 1 - shown.height() / 2),
                                  shown),
                            website);
    } else {
        // A model that does not answer IconID yields number 0 here.
        if (icon.isNull()) icon = standardEntryIcon(index.data(EntryRowRole::IconID).toLongLong());
        icon.paint(painter, iconRect, Qt::AlignCenter);
    }

    const int text = textWidth(option.rect.width(), parts, fonts.caption.lineHeight());
    const int x = content.left() + iconColumn + spacing;
    int height = fonts.body.height(parts.title, text);
    const int titleHeight = height;
    const int usernameHeight = parts.hasUsername ? fonts.caption.height(parts.username, text) : 0;
    if (parts.hasUsername) height += lineSpacing + usernameHeight;
    if (parts.hasFolder) height += lineSpacing + fonts.caption.lineHeight();
    // For an even height QRect::center() lies just above the middle, and the added 1 makes up for
    // it. With a content height of 40 and text of 40, the centre is top + 19, so 19 - 20 + 1
    // starts the text exactly at the top.
    int y = content.center().y() - height / 2 + (content.height() % 2 == 0 ? 1 : 0);
    // Text taller than the row starts at the top edge, so its first line stays in place and the
    // excess runs off below.
    y = std::max(y, content.top());

    painter->setFont(fonts.body.font());
    painter->setPen(primary);
    fonts.body.draw(painter, QRect(x, y, text, titleHeight), parts.title);
    y += titleHeight;
    painter->setFont(fonts.caption.font());
    painter->setPen(secondary);
    if (parts.hasUsername) {
        y += lineSpacing;
        fonts.caption.draw(painter, QRect(x, y, text, usernameHeight), parts.username);
        y += usernameHeight;
    }
    if (parts.hasFolder) {
        y += lineSpacing;
        const int symbol = fonts.caption.lineHeight();
        painter->drawPixmap(QRect(x, y, symbol, symbol),
                            tintedPixmap(listSymbolIcon(EntryRowContent::folderSymbol), symbol, secondary,
                                         painter->device()->devicePixelRatioF()));
        // The symbol is a square as high as the caption line. With a height of 12 and a text
        // column of 196, the path starts 16 pixels in and has 180 left.
        const int pathX = x + symbol + folderSpacing;
        const int pathWidth = std::max(0, x + text - pathX);
        painter->drawText(QRect(pathX, y, pathWidth, symbol), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          captionMetrics.elidedText(parts.folder, Qt::ElideLeft, pathWidth));
    }

    // Badges at the trailing edge, in the content's order.
    const int badgeSize = fonts.caption.lineHeight();
    // QRect::right() is the last pixel inside, hence the 1. The start is set back by the whole
    // badge width, so the last badge ends flush with the content edge however many there are.
    int badgeX = content.right() + 1 - badgesWidth(parts.badges.size(), fonts.caption.lineHeight());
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
        // The pen is 2 wide and centred on its path, so an inset of 1 keeps the whole ring inside
        // the row.
        painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 4, 4);
    }
    painter->restore();
}

}  // namespace tessaly
