#pragma once

// The soft highlight of a list row under the pointer, which every list's row delegate paints.

#include <QStyledItemDelegate>
#include <QStyleOptionViewItem>

class QAbstractItemView;
class QPainter;

namespace tessaly {

enum class RowHover {
    // Ordinary lists: a rounded highlight (radius 8) in place of the row background, not on
    // a selected row.
    row,
    // Lists with selection: a rounded layer (radius 6) behind the content, over the
    // selection as well.
    selectableRow,
};

// Paints the highlight when the row is under the pointer; call after the row's background
// and before its content.
void paintRowHover(QPainter* painter, const QStyleOptionViewItem& option, RowHover kind);

// The row painter for lists whose rows the style draws: the row's background, the highlight,
// then the row's icon and text.
class RowHoverDelegate : public QStyledItemDelegate {
public:
    explicit RowHoverDelegate(RowHover kind, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    RowHover kind_;
};

// Tells the list's rows when the pointer rests on them (the delegate's State_MouseOver).
void trackRowHover(QAbstractItemView* view);

// A row that is a widget of its own (a flat button standing as a row): the highlight behind
// it while the pointer rests on it and it is enabled.
void installRowHover(QWidget* row, RowHover kind = RowHover::row);

}  // namespace tessaly
