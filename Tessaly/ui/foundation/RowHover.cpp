/*
 * Paints a rounded, faint layer of the text colour behind the row under the pointer. Item views
 * get it from a delegate that draws background, layer and content in turn; rows that are widgets
 * get it from an event filter. A view must have its hover tracking switched on before the delegate
 * is told which row the pointer is over.
 */
#include "Tessaly/ui/foundation/RowHover.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace tessaly {

namespace {

// The text colour at 6 percent darkens a light list and lightens a dark one. The shape is inset by
// one pixel on each side, so a 200 by 30 row gets a 198 by 28 layer.
void paintHighlight(QPainter* painter, const QRect& rect, const QPalette& palette, RowHover kind) {
    QColor layer = palette.color(QPalette::Text);
    layer.setAlphaF(0.06);
    const qreal radius = kind == RowHover::row ? 8 : 6;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), radius, radius);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(shape, layer);
    painter->restore();
}

// Paints under the widget's own painting: the filter sees the paint event first.
class RowHoverFilter final : public QObject {
public:
    RowHoverFilter(RowHover kind, QObject* parent) : QObject(parent), kind_(kind) {}

    // Asks for a repaint when the pointer comes or goes, and returns false so that the row still
    // handles the event itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* row = static_cast<QWidget*>(watched);
        switch (event->type()) {
            case QEvent::Enter:
            case QEvent::Leave:
            case QEvent::HoverEnter:
            case QEvent::HoverLeave:
                row->update();
                break;
            case QEvent::Paint:
                if (row->underMouse() && row->isEnabled()) {
                    // This painter must end before the row's own begins, as a widget takes one
                    // painter at a time; the scope sees to it.
                    QPainter painter(row);
                    paintHighlight(&painter, row->rect(), row->palette(), kind_);
                }
                break;
            default:
                break;
        }
        return false;
    }

private:
    RowHover kind_;
};

}  // namespace

void paintRowHover(QPainter* painter, const QStyleOptionViewItem& option, RowHover kind) {
    if (!(option.state & QStyle::State_MouseOver)) return;
    if (kind == RowHover::row && (option.state & QStyle::State_Selected)) return;
    paintHighlight(painter, option.rect, option.palette, kind);
}

RowHoverDelegate::RowHoverDelegate(RowHover kind, QObject* parent) : QStyledItemDelegate(parent), kind_(kind) {}

void RowHoverDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget* widget = option.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, widget);
    // Headers and other rows that cannot be chosen stay plain.
    if (index.flags() & Qt::ItemIsSelectable) paintRowHover(painter, option, kind_);
    // The content alone: its background is drawn, and a selected row keeps its colours.
    if (item.state & QStyle::State_Selected) {
        // The selected flag is dropped below, or the style could fill the selection again over the
        // layer. Text colour and icon are therefore switched to their selected forms here, while
        // the flag can still be read.
        item.palette.setColor(QPalette::Text, item.palette.color(QPalette::HighlightedText));
        if (!item.icon.isNull()) item.icon = QIcon(item.icon.pixmap(item.decorationSize, QIcon::Selected));
        item.state &= ~QStyle::State_Selected;
    }
    item.state &= ~QStyle::State_MouseOver;
    item.backgroundBrush = Qt::NoBrush;
    item.features &= ~QStyleOptionViewItem::Alternate;
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
}

void trackRowHover(QAbstractItemView* view) {
    view->setMouseTracking(true);
    view->viewport()->setAttribute(Qt::WA_Hover);
}

void installRowHover(QWidget* row, RowHover kind) {
    row->setAttribute(Qt::WA_Hover);
    // The row owns the filter. Call this once for a row: a second filter would paint a second
    // layer.
    row->installEventFilter(new RowHoverFilter(kind, row));
}

}  // namespace tessaly
