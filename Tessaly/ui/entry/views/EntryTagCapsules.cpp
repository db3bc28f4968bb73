#include "Tessaly/ui/entry/views/EntryTagCapsules.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "Tessaly/ui/entry/views/EntryRowParts.hpp"

namespace tessaly {

TagCapsule::TagCapsule(const QString& tag, bool outlined, const QString& symbol, QWidget* parent)
    : QWidget(parent), tag_(tag), outlined_(outlined), symbol_(symbol) {
    QFont font = this->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    setFont(font);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setAccessibleName(tag);
}

QSize TagCapsule::sizeHint() const {
    // Fractional advances rounded up, so the whole tag fits when there is room.
    const QFontMetricsF metrics(font());
    int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(tag_))) + 2 + 16;
    const int line = static_cast<int>(std::ceil(metrics.height()));
    if (!symbol_.isEmpty()) width += line + 3;
    return {width, line + 8};
}

QSize TagCapsule::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("\u2026")) + 16, metrics.height() + 8};
}

void TagCapsule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = box.height() / 2;
    if (outlined_) {
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.setBrush(Qt::NoBrush);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Midlight));
    }
    painter.drawRoundedRect(box, radius, radius);
    QRect inner = rect().adjusted(8, 4, -8, -4);
    if (!symbol_.isEmpty()) {
        const int side = inner.height();
        entrySymbolIcon(symbol_.toStdString()).paint(&painter, QRect(inner.left(), inner.top(), side, side));
        inner.setLeft(inner.left() + side + 3);
    }
    painter.setPen(palette().color(outlined_ ? QPalette::PlaceholderText : QPalette::WindowText));
    const QString shown = QFontMetricsF(font()).elidedText(tag_, Qt::ElideRight, inner.width() + 1);
    painter.drawText(inner, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

}  // namespace tessaly
