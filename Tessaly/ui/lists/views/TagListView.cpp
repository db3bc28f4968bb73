/*
 * Lists tags with their entry counts and hands a chosen tag to the onOpen callback. The binding
 * calls refresh(), which takes a new snapshot of the session, passes its rows to the item model
 * and picks the list or the placeholder page. The delegate reads the tag and the count text back
 * through the model's roles and paints them itself. Clicks arrive through a signal and Return
 * through an event filter, and both end in onOpen_.
 */
#include "Tessaly/ui/lists/views/TagListView.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>

#include "Tessaly/ui/foundation/RowHover.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/foundation/ViewModelBinding.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/ui/lists/views/ContentUnavailableView.hpp"
#include "Tessaly/ui/lists/views/ListSymbols.hpp"

namespace tessaly {

namespace {

constexpr int tagIconColumn = 28;
constexpr int tagPadding = 8;
constexpr int tagLineSpacing = 2;

QString tagEntryCountText(std::int64_t count) {
    // The key holds "%lld"; the count goes in after translation.
    return trText(TagListContent::entryCountKey).replace(QStringLiteral("%lld"), QString::number(count));
}

}  // namespace

void TagListItemModel::setRows(std::vector<TagListContent::Row> rows) {
    // A model reset makes the view drop its current row, selection and scroll state, so a refresh
    // that brings the same rows leaves the model alone.
    if (rows == rows_) return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int TagListItemModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TagListItemModel::data(const QModelIndex& index, int role) const {
    // Guards the vector access below: an index past the end gives an empty QVariant.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case TagRole: return qs(row.tag);
        case EntryCountTextRole: return tagEntryCountText(row.entryCount);
        case IdentifierRole: return qs(row.identifier);
        // The delegate paints two separate texts, so a screen reader gets them joined here, the
        // tag first and the count after a comma.
        case Qt::AccessibleTextRole: return qs(row.tag) + ", " + tagEntryCountText(row.entryCount);
        default: return {};
    }
}

void TagRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    // The option may come without a widget; the application's style then draws the row.
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // Draws only the item's panel, with the selection background. It must come first, because the
    // hover, the symbol and the texts go on top of it.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, option.widget);
    paintRowHover(painter, option, RowHover::row);

    const bool selected = option.state & QStyle::State_Selected;
    const QColor primary = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = primary;
    secondary.setAlphaF(0.62);
    // On a selected row the symbol takes the text colour, as the usual tint is the highlight
    // colour, the one behind it.
    const QColor tint = selected ? primary : option.palette.color(QPalette::Highlight);
    // Half the padding above and half below, 4 + 4, adds up to the one tagPadding that sizeHint()
    // counts in the height.
    const QRect content = option.rect.adjusted(tagPadding, tagPadding / 2, -tagPadding, -tagPadding / 2);
    const QFontMetrics body(option.font);
    const QFont caption = listCaptionFont(option.font);
    const QFontMetrics captionMetrics(caption);

    painter->save();
    // The symbol is a square as high as the body line, centred in its column: at a body height of
    // 16 it is inset by (28 - 16) / 2 = 6.
    const int symbol = body.height();
    painter->drawPixmap(QRect(content.left() + (tagIconColumn - symbol) / 2, content.center().y() - symbol / 2, symbol,
                              symbol),
                        tintedPixmap(listSymbolIcon(TagListContent::symbol), symbol, tint,
                                     painter->device()->devicePixelRatioF()));
    const int x = content.left() + tagIconColumn + tagPadding;
    // In a row narrower than the icon column the difference turns negative; the texts then get
    // width 0.
    const int width = std::max(0, content.right() - x);
    // Centres the two lines as one block. With a body height of 16 and a caption height of 13 the
    // block is 16 + 2 + 13 = 31 high, so the tag starts 15 above the centre and the count 3 below
    // it.
    int y = content.center().y() - (body.height() + tagLineSpacing + captionMetrics.height()) / 2;
    painter->setPen(primary);
    painter->setFont(option.font);
    painter->drawText(QRect(x, y, width, body.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      body.elidedText(index.data(TagListItemModel::TagRole).toString(), Qt::ElideRight, width));
    y += body.height() + tagLineSpacing;
    painter->setPen(secondary);
    painter->setFont(caption);
    painter->drawText(QRect(x, y, width, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      captionMetrics.elidedText(index.data(TagListItemModel::EntryCountTextRole).toString(),
                                                Qt::ElideRight, width));
    painter->restore();
}

QSize TagRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics body(option.font);
    const QFontMetrics caption(listCaptionFont(option.font));
    // Must add up to what paint() uses, or the lines would be squeezed: heights of 16 and 13 give
    // 16 + 2 + 13 + 8 = 39.
    return {160, body.height() + tagLineSpacing + caption.height() + tagPadding};
}

TagListView::TagListView(SessionBrowsing& session, std::function<void(const TagDestination&)> onOpen,
                         QWidget* parent)
    : QStackedWidget(parent), session_(session), onOpen_(std::move(onOpen)) {
    setWindowTitle(navigationTitle());
    placeholder_ = new ContentUnavailableView(this);
    addWidget(placeholder_);
    list_ = new QListView(this);
    list_->setObjectName(qs(TagListContent::listIdentifier));
    list_->setMouseTracking(true);
    list_->setAttribute(Qt::WA_Hover);
    // Lets the view measure one row for the whole list. This holds because sizeHint() depends on
    // the font and not on the index; a height that varied by row would need this off.
    list_->setUniformItemSizes(true);
    model_ = new TagListItemModel(list_);
    list_->setModel(model_);
    list_->setItemDelegate(new TagRowDelegate(list_));
    addWidget(list_);
    // A click anywhere on the row, or Return, opens the tag.
    auto open = [this](const QModelIndex& index) {
        if (!index.isValid() || !onOpen_) return;
        // The tag is read from the model by role, so the callback gets the tag's text and not a
        // row number.
        onOpen_(TagDestination::entries(index.data(TagListItemModel::TagRole).toString().toStdString()));
    };
    connect(list_, &QListView::clicked, this, open);
    // The list receives the key presses while it has the focus, so the filter is set on it to see
    // them first.
    list_->installEventFilter(this);
    binding_ = new ViewModelBinding(this, [this] { refresh(); });
    binding_->watch(session_.registrar(), {"contentRevision", "tagEntryIDs", "state"});
    binding_->start();
}

bool TagListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && list_->currentIndex().isValid() && onOpen_) {
            onOpen_(TagDestination::entries(list_->currentIndex().data(TagListItemModel::TagRole).toString().toStdString()));
            // Stops the event here, so the list doesn't handle the same key press again. Return
            // without a current row falls through to the default handling.
            return true;
        }
    }
    return QStackedWidget::eventFilter(watched, event);
}

QString TagListView::navigationTitle() const { return trText(TagListContent::title); }

void TagListView::refresh() {
    content_ = tagListContent(session_);
    // The rows are replaced even when the placeholder is about to show, so the hidden list agrees
    // with content_.
    model_->setRows(content_.rows);
    if (content_.placeholder) {
        placeholder_->setContent(*content_.placeholder);
        setCurrentWidget(placeholder_);
    } else {
        setCurrentWidget(list_);
    }
}

}  // namespace tessaly
