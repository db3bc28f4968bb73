#pragma once

// The soft highlight of a list row under the pointer, which every list's row delegate paints.

#include <QStyleOptionViewItem>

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

}  // namespace tessaly
