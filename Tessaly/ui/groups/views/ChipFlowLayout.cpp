/*
 * Flows child widgets into lines and reports the height this takes at a given width. Measuring and
 * placing share arrange(), so heightForWidth() answers with the height that setGeometry() will use
 * at the same width. The answer is cached for the last width asked, until invalidate().
 */
#include "Tessaly/ui/groups/views/ChipFlowLayout.hpp"

#include <QWidget>

#include "Tessaly/ui/entry/TagFlow.hpp"

namespace tessaly {

// arrange() and minimumSize() leave margins out of their sums, so the margins have to be zero.
ChipFlowLayout::ChipFlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

ChipFlowLayout::~ChipFlowLayout() {
    for (QLayoutItem* item : items_) delete item;
}

void ChipFlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
int ChipFlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* ChipFlowLayout::itemAt(int index) const {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}
// The caller takes ownership of the item; the destructor deletes only what is still in items_.
QLayoutItem* ChipFlowLayout::takeAt(int index) {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
}

QSize ChipFlowLayout::sizeHint() const { return minimumSize(); }

// The largest width and the largest height over the chips not hidden, taken separately: 40x20 and
// 90x18 give 90x20.
QSize ChipFlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    return size;
}

int ChipFlowLayout::heightForWidth(int width) const {
    if (width != cachedWidth_) {
        cachedHeight_ = arrange(QRect(0, 0, width, 0), false);
        cachedWidth_ = width;
    }
    return cachedHeight_;
}

void ChipFlowLayout::invalidate() {
    cachedWidth_ = -1;
    QLayout::invalidate();
}

void ChipFlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int ChipFlowLayout::arrange(const QRect& rect, bool apply) const {
    std::vector<QLayoutItem*> shown;
    std::vector<FlowMeasure> children;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        shown.push_back(item);
        const QSize hint = item->sizeHint();
        // The offered width is ignored, since a chip has one natural size; hint is captured by
        // value because it ends with this pass of the loop.
        children.push_back([hint](std::optional<double>) {
            return FlowSize{static_cast<double>(hint.width()), static_cast<double>(hint.height())};
        });
    }
    // The first chip of a line stays, however wide, and gets at most the width.
    const auto arranged = flowArrangement(static_cast<double>(std::max(rect.width(), 0)), children, spacing_);
    // shown and children were filled together, so index i means the same chip in both and in the
    // arrangement.
    if (apply) {
        for (std::size_t i = 0; i < shown.size(); ++i) {
            shown[i]->setGeometry(QRect(QPoint(rect.x() + static_cast<int>(arranged.positions[i].x),
                                               rect.y() + static_cast<int>(arranged.positions[i].y)),
                                        QSize(static_cast<int>(arranged.sizes[i].width),
                                              static_cast<int>(arranged.sizes[i].height))));
        }
    }
    return static_cast<int>(arranged.size.height);
}

}  // namespace tessaly
