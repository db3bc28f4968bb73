#pragma once

// The soft highlight of a list row under the pointer, and text-field suggestions.

#include <string>
#include <vector>

#include <QStyledItemDelegate>

class QAbstractItemView;
class QLineEdit;

namespace tessaly {

class HoverHighlightDelegate final : public QStyledItemDelegate {
public:
    enum class Kind {
        // Ordinary lists: a rounded highlight (radius 8) in place of the row background,
        // not on a selected row.
        row,
        // Lists with selection: a rounded layer (radius 6) behind the content, over the
        // selection as well.
        selectableRow,
    };

    HoverHighlightDelegate(Kind kind, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Puts the delegate on the view and lets the view report the pointer.
    static HoverHighlightDelegate* install(QAbstractItemView* view, Kind kind);

private:
    Kind kind_;
};

// Offers the texts as completions of the field, each completing to exactly itself; an
// empty list removes the suggestions.
void setInputSuggestions(QLineEdit* field, const std::vector<std::string>& suggestions);

}  // namespace tessaly
