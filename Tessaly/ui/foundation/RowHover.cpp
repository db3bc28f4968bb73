#include "Tessaly/ui/foundation/RowHover.hpp"

#include <QPainter>
#include <QPainterPath>

namespace tessaly {

void paintRowHover(QPainter* painter, const QStyleOptionViewItem& option, RowHover kind) {
    if (!(option.state & QStyle::State_MouseOver)) return;
    if (kind == RowHover::row && (option.state & QStyle::State_Selected)) return;
    QColor layer = option.palette.color(QPalette::Text);
    layer.setAlphaF(0.06);
    const qreal radius = kind == RowHover::row ? 8 : 6;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), radius, radius);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(shape, layer);
    painter->restore();
}

}  // namespace tessaly
