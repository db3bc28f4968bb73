/*
 * Connects flowArrangement() to Qt's layout system. Height queries and actual placement both go
 * through arrange(), so the height promised for a width matches the geometry set later. The last
 * height is cached for one width and dropped whenever items are added, taken or invalidated. The
 * layout owns its items until takeAt() hands one back.
 */
#include "Tessaly/ui/foundation/FlowLayout.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QWidget>

#include "Tessaly/ui/foundation/FlowArrangement.hpp"

namespace tessaly {

FlowLayout::FlowLayout(QWidget* parent, Style style) : QLayout(parent), style_(style) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.push_back(item);
    cachedWidth_ = -1;
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    // The cached height still counted the removed item. From here on the caller owns the item and
    // must delete it.
    cachedWidth_ = -1;
    return item;
}

std::vector<QLayoutItem*> FlowLayout::placed() const {
    // placed() feeds both measuring and placing, so a skipped item affects neither.
    if (!style_.skipsHidden) return items_;
    std::vector<QLayoutItem*> shown;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) shown.push_back(item);
    return shown;
}

QSize FlowLayout::sizeHint() const { return style_.oneLineHint ? arrange(nullptr, false) : minimumSize(); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    // Takes the largest width and largest height separately: room for any single item, not for all
    // lines.
    for (QLayoutItem* item : placed()) size = size.expandedTo(item->minimumSize());
    return size;
}

int FlowLayout::heightForWidth(int width) const {
    if (width != cachedWidth_) {
        // Only the width matters here; the height of 0 is never read.
        const QRect rect(0, 0, width, 0);
        cachedHeight_ = arrange(&rect, false).height();
        cachedWidth_ = width;
    }
    return cachedHeight_;
}

void FlowLayout::invalidate() {
    cachedWidth_ = -1;
    QLayout::invalidate();
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(&rect, true);
}

QSize FlowLayout::arrange(const QRect* rect, bool apply) const {
    const auto items = placed();
    std::vector<FlowMeasure> children;
    children.reserve(items.size());
    for (QLayoutItem* item : items) {
        // An item wider than the line gets the line's width, down to its minimum.
        children.push_back([item](std::optional<double> proposed) {
            QSize hint = item->sizeHint();
            // Only the width gives way; the height stays that of the ideal size.
            if (proposed) hint.setWidth(std::max(item->minimumSize().width(), static_cast<int>(*proposed)));
            return FlowSize{static_cast<double>(hint.width()), static_cast<double>(hint.height())};
        });
    }
    // No rectangle: all on one line.
    const auto width = rect ? std::optional<double>(std::max(rect->width(), 0)) : std::nullopt;
    const auto arranged = flowArrangement(width, children, static_cast<double>(style_.spacing));
    if (apply && rect) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& at = arranged.positions[i];
            const auto& size = arranged.sizes[i];
            // Positions are relative to the arrangement's origin, so the rectangle's corner is
            // added. Both loops use the same items list, which keeps the indexes matched.
            items[i]->setGeometry(QRect(rect->x() + static_cast<int>(at.x), rect->y() + static_cast<int>(at.y),
                                        static_cast<int>(size.width), static_cast<int>(size.height)));
        }
    }
    return {static_cast<int>(std::ceil(arranged.size.width)), static_cast<int>(std::ceil(arranged.size.height))};
}

}  // namespace tessaly
