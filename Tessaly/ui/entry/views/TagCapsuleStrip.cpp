#include "Tessaly/ui/entry/views/TagCapsuleStrip.hpp"

#include <algorithm>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "Tessaly/ui/foundation/FlowArrangement.hpp"

namespace tessaly {

PlacedFlow placeFlow(const std::vector<QSize>& sizes, int width, int spacing) {
    std::vector<FlowMeasure> children;
    children.reserve(sizes.size());
    for (const QSize& size : sizes) {
        children.push_back([size](std::optional<double>) {
            return FlowSize{static_cast<double>(size.width()), static_cast<double>(size.height())};
        });
    }
    const auto arranged = flowArrangement(static_cast<double>(std::max(width, 0)), children, spacing);
    PlacedFlow placed;
    placed.rects.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        placed.rects.emplace_back(QPoint(static_cast<int>(arranged.positions[i].x),
                                         static_cast<int>(arranged.positions[i].y)),
                                  QSize(static_cast<int>(arranged.sizes[i].width),
                                        static_cast<int>(arranged.sizes[i].height)));
    }
    placed.height = static_cast<int>(arranged.size.height);
    return placed;
}

namespace {
constexpr int capsuleSpacing = 6;
constexpr int capsulePaddingX = 10;
constexpr int capsulePaddingY = 3;
}  // namespace

TagCapsuleStrip::TagCapsuleStrip(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void TagCapsuleStrip::setItems(std::vector<QString> texts, std::vector<QString> identifiers) {
    texts_ = std::move(texts);
    identifiers_ = std::move(identifiers);
    sizes_.clear();
    sizes_.reserve(texts_.size());
    const QFontMetrics metrics(font());
    for (const auto& text : texts_) {
        sizes_.emplace_back(metrics.horizontalAdvance(text) + 2 * capsulePaddingX, metrics.height() + 2 * capsulePaddingY);
    }
    shown_.assign(texts_.size(), true);
    focused_ = 0;
    laidOutWidth_ = -1;
    updateGeometry();
    update();
}

void TagCapsuleStrip::setShown(const std::vector<bool>& shown) {
    if (shown == shown_ || shown.size() != texts_.size()) return;
    shown_ = shown;
    if (!texts_.empty() && !shown_[static_cast<std::size_t>(focused_)]) moveFocus(1);
    laidOutWidth_ = -1;
    updateGeometry();
    update();
}

int TagCapsuleStrip::indexOf(const QString& identifier) const {
    auto found = std::find(identifiers_.begin(), identifiers_.end(), identifier);
    return found == identifiers_.end() ? -1 : static_cast<int>(found - identifiers_.begin());
}

void TagCapsuleStrip::relayout(int width) const {
    if (width == laidOutWidth_) return;
    laidOutWidth_ = width;
    // Only the shown capsules take part in the flow.
    std::vector<QSize> sizes;
    sizes.reserve(sizes_.size());
    for (std::size_t i = 0; i < sizes_.size(); ++i)
        if (shown_[i]) sizes.push_back(sizes_[i]);
    auto placed = placeFlow(sizes, width, capsuleSpacing);
    rects_.assign(sizes_.size(), QRect());
    std::size_t next = 0;
    for (std::size_t i = 0; i < sizes_.size(); ++i)
        if (shown_[i]) rects_[i] = placed.rects[next++];
    height_ = placed.height;
}

QRect TagCapsuleStrip::itemRect(int index) const {
    relayout(width());
    return rects_[static_cast<std::size_t>(index)];
}

int TagCapsuleStrip::heightForWidth(int width) const {
    relayout(width);
    return height_;
}

QSize TagCapsuleStrip::sizeHint() const {
    const int width = laidOutWidth_ > 0 ? laidOutWidth_ : 400;
    return {width, heightForWidth(width)};
}

void TagCapsuleStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int before = height_;
    relayout(width());
    if (height_ != before) updateGeometry();
}

void TagCapsuleStrip::paintEvent(QPaintEvent* event) {
    relayout(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    for (std::size_t i = 0; i < rects_.size(); ++i) {
        const QRect& rect = rects_[i];
        if (!shown_[i] || !rect.intersects(event->rect())) continue;
        const QRectF shape = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(hasFocus() && static_cast<int>(i) == focused_ ? colours.color(QPalette::Highlight)
                                                                          : colours.color(QPalette::Mid)));
        painter.setBrush(colours.color(QPalette::AlternateBase));
        painter.drawRoundedRect(shape, rect.height() / 2.0, rect.height() / 2.0);
        painter.setPen(colours.color(QPalette::ButtonText));
        painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, texts_[i]);
    }
}

void TagCapsuleStrip::mouseReleaseEvent(QMouseEvent* event) {
    relayout(width());
    for (std::size_t i = 0; i < rects_.size(); ++i) {
        if (shown_[i] && rects_[i].contains(event->position().toPoint())) {
            if (onActivate) onActivate(static_cast<int>(i));
            return;
        }
    }
    QWidget::mouseReleaseEvent(event);
}

void TagCapsuleStrip::moveFocus(int step) {
    for (int i = focused_ + step; i >= 0 && i < count(); i += step) {
        if (shown_[static_cast<std::size_t>(i)]) {
            focused_ = i;
            break;
        }
    }
    update();
}

void TagCapsuleStrip::keyPressEvent(QKeyEvent* event) {
    if (texts_.empty()) return QWidget::keyPressEvent(event);
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down:
        moveFocus(1);
        return;
    case Qt::Key_Left:
    case Qt::Key_Up:
        moveFocus(-1);
        return;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (shown_[static_cast<std::size_t>(focused_)] && onActivate) onActivate(focused_);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

}  // namespace tessaly
