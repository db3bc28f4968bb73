#include "Tessaly/ui/entry/views/EntryTagCapsules.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "Tessaly/ui/entry/TagFlow.hpp"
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

TagFlowLayout::TagFlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

TagFlowLayout::~TagFlowLayout() {
    for (auto* item : items_) delete item;
}

void TagFlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* TagFlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* TagFlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize TagFlowLayout::arrange(std::optional<int> width, const QRect* place) const {
    std::vector<FlowMeasure> children;
    for (auto* item : items_) {
        children.push_back([item](std::optional<double> proposed) {
            QSize hint = item->sizeHint();
            if (proposed) hint.setWidth(std::max(item->minimumSize().width(), static_cast<int>(*proposed)));
            return FlowSize{double(hint.width()), double(hint.height())};
        });
    }
    auto arrangement =
        flowArrangement(width ? std::optional<double>(*width) : std::nullopt, children, static_cast<double>(gap_));
    if (place) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const auto& at = arrangement.positions[i];
            const auto& size = arrangement.sizes[i];
            items_[i]->setGeometry(QRect(place->x() + static_cast<int>(at.x), place->y() + static_cast<int>(at.y),
                                         static_cast<int>(size.width), static_cast<int>(size.height)));
        }
    }
    return {static_cast<int>(std::ceil(arrangement.size.width)), static_cast<int>(std::ceil(arrangement.size.height))};
}

QSize TagFlowLayout::sizeHint() const { return arrange(std::nullopt, nullptr); }

QSize TagFlowLayout::minimumSize() const {
    QSize size;
    for (auto* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
}

int TagFlowLayout::heightForWidth(int width) const { return arrange(width, nullptr).height(); }

void TagFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect.width(), &rect);
}

}  // namespace tessaly
