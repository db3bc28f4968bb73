/*
 * Shows the standard icons as a grid of buttons in a dialog and hands the chosen number to a
 * callback. The cells have no Qt layout: an event filter on the grid catches its resizes, and
 * layoutCells() then places them for the current width and sets the height to scroll over. Opening
 * the dialog queues a scroll that brings the selected cell to the middle. A click runs the
 * callback first and closes the dialog afterwards.
 */
#include "Tessaly/ui/groups/views/GroupIconPickerView.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Tessaly/ui/foundation/SymbolIcons.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/ui/groups/GroupIconPicker.hpp"

namespace tessaly {

namespace {
constexpr int cellHeight = 52;
constexpr int gridPadding = 16;
}  // namespace

GroupIconCell::GroupIconCell(std::int64_t iconID, bool selected, QWidget* parent)
    : QAbstractButton(parent), iconID_(iconID), selected_(selected) {
    setObjectName(qs(GroupIconPicker::cellIdentifier(iconID)));
    setAccessibleName(QCoreApplication::translate("Calvento", "Icon %1").arg(iconID));
    // Selected for assistive technology through the checked state of a checkable button.
    setCheckable(true);
    // Painting follows selected_ and not this checked state, so the toggle that a click causes
    // does not move the accent.
    setChecked(selected);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize GroupIconCell::sizeHint() const { return {GroupIconPicker::minimumCellWidth, cellHeight}; }

void GroupIconCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QPainterPath shape;
    // Inset by 1 because a pen is centred on its path: the 2-wide selection outline reaches 1
    // outwards and just fits the widget.
    const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
    shape.addRoundedRect(frame, 10, 10);
    QColor fill = selected_ ? accent : palette().color(QPalette::Text);
    fill.setAlphaF(selected_ ? 0.15 : 0.08);
    painter.fillPath(shape, fill);
    if (selected_) {
        painter.setPen(QPen(accent, 2));
        painter.drawPath(shape);
    } else if (hasFocus()) {
        painter.setPen(QPen(accent, 1));
        painter.drawPath(shape);
    }
    const int size = 28;
    const QRect iconRect(width() / 2 - size / 2, height() / 2 - size / 2, size, size);
    standardEntryIcon(iconID_).paint(&painter, iconRect);
}

GroupIconPickerView::GroupIconPickerView(const QString& groupName, std::int64_t selectedIconID,
                                         std::function<void(std::int64_t)> onSelect, QWidget* parent)
    : QDialog(parent), selectedIconID_(selectedIconID), onSelect_(std::move(onSelect)) {
    setObjectName("group-icon-picker");
    const std::string name = groupName.toStdString();
    setWindowTitle(GroupIconPicker::titleIsFallback(name) ? trText(GroupIconPicker::fallbackTitle) : groupName);
    setMinimumSize(GroupIconPicker::minimumWidth, GroupIconPicker::height);
    setMaximumHeight(GroupIconPicker::height);

    auto* column = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* cancel = new QPushButton(trText("Cancel"), this);
    cancel->setObjectName(qs(GroupIconPicker::cancelIdentifier));
    // Otherwise Enter could press Cancel, as a dialog triggers its auto-default buttons.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bar->addWidget(cancel);
    auto* title = new QLabel(windowTitle(), this);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    bar->addWidget(title, 1);
    // Matches the Cancel button's width on the other side, so the stretched title stays centred in
    // the dialog.
    bar->addSpacing(cancel->sizeHint().width());
    column->addLayout(bar);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_ = new QWidget(scroll_);
    for (std::int64_t id : GroupIconPicker::iconIDs()) {
        auto* cell = new GroupIconCell(id, id == selectedIconID, grid_);
        connect(cell, &QAbstractButton::clicked, this, [this, id] {
            // The flag is set before the callback, so a further click, even one handled while the
            // callback runs, reports nothing.
            if (chosen_) return;
            chosen_ = true;
            if (onSelect_) onSelect_(id);
            accept();
        });
        cells_.push_back(cell);
    }
    // Installed before setWidget(), so a resize caused by that call already places the cells.
    grid_->installEventFilter(this);
    scroll_->setWidget(grid_);
    column->addWidget(scroll_, 1);
}

GroupIconCell* GroupIconPickerView::cell(std::int64_t iconID) const {
    for (auto* cell : cells_)
        if (cell->iconID() == iconID) return cell;
    return nullptr;
}

bool GroupIconPickerView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == grid_ && event->type() == QEvent::Resize) layoutCells();
    return QDialog::eventFilter(watched, event);
}

void GroupIconPickerView::layoutCells() {
    const int width = grid_->width() - 2 * gridPadding;
    const int columns = GroupIconPicker::columns(width);
    const int cellWidth = GroupIconPicker::cellWidth(width, columns);
    const int spacing = GroupIconPicker::spacing;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        const int row = static_cast<int>(i) / columns;
        const int col = static_cast<int>(i) % columns;
        cells_[i]->setGeometry(gridPadding + col * (cellWidth + spacing), gridPadding + row * (cellHeight + spacing),
                               cellWidth, cellHeight);
    }
    // Rounds up: 20 cells in 6 columns give (20 + 5) / 6 = 4 rows, so the grid needs 2 * 16 + 4 *
    // 52 = 240 plus three spacings. The column count must be at least 1. A new height resizes the
    // grid and runs this again, but an equal width gives an equal height, so it settles.
    const int rows = (static_cast<int>(cells_.size()) + columns - 1) / columns;
    grid_->setMinimumHeight(2 * gridPadding + rows * cellHeight + (rows - 1) * spacing);
}

void GroupIconPickerView::scrollToSelected() {
    GroupIconCell* selected = cell(selectedIconID_);
    if (!selected) return;
    layoutCells();
    // In a viewport 400 high, a cell of 52 gets (400 - 52) / 2 = 174 above and below, which leaves
    // only the centred position. Near the ends of the grid the scroll bar's range stops it short.
    const int margin = std::max(0, (scroll_->viewport()->height() - selected->height()) / 2);
    scroll_->ensureWidgetVisible(selected, 0, margin);
}

void GroupIconPickerView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Once the grid has its size, on the next turn of the event loop.
    QMetaObject::invokeMethod(this, [this] { scrollToSelected(); }, Qt::QueuedConnection);
}

}  // namespace tessaly
