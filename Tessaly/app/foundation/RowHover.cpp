/*
 * Paints a translucent hover layer for item views and equips line edits with completions.
 * install() creates the delegate and turns on the hover reporting that paint() reads from the
 * option's state. The objects created here are parented to their view or field, which frees them.
 */
#include "Tessaly/app/foundation/RowHover.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStringListModel>

namespace tessaly {

HoverHighlightDelegate::HoverHighlightDelegate(Kind kind, QObject* parent) : QStyledItemDelegate(parent), kind_(kind) {}

void HoverHighlightDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    bool hovered = option.state & QStyle::State_MouseOver;
    bool selected = option.state & QStyle::State_Selected;
    QStyleOptionViewItem plain = option;
    // The highlight replaces the style's own hover look.
    plain.state &= ~QStyle::State_MouseOver;
    // The kind sets the stacking: a selectableRow is drawn first and the layer goes on top, while
    // a row is drawn last, over its layer.
    if (kind_ == Kind::selectableRow) QStyledItemDelegate::paint(painter, plain, index);
    if (hovered && !(kind_ == Kind::row && selected)) {
        QColor layer = option.palette.color(QPalette::Text);
        layer.setAlphaF(0.06);
        qreal radius = kind_ == Kind::row ? 8 : 6;
        QPainterPath shape;
        // One pixel in on each side: a 200 by 30 row gets a 198 by 28 shape.
        shape.addRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), radius, radius);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->fillPath(shape, layer);
        painter->restore();
    }
    if (kind_ == Kind::row) QStyledItemDelegate::paint(painter, plain, index);
}

HoverHighlightDelegate* HoverHighlightDelegate::install(QAbstractItemView* view, Kind kind) {
    // setItemDelegate() takes no ownership, so the view is made the parent.
    auto* delegate = new HoverHighlightDelegate(kind, view);
    view->setItemDelegate(delegate);
    view->setMouseTracking(true);
    view->viewport()->setAttribute(Qt::WA_Hover);
    return delegate;
}

void setInputSuggestions(QLineEdit* field, const std::vector<std::string>& suggestions) {
    if (suggestions.empty()) {
        field->setCompleter(nullptr);
        return;
    }
    QStringList texts;
    for (const auto& text : suggestions) texts << QString::fromStdString(text);
    // The field deletes a replaced completer that it parents, and the model goes with it, so
    // repeated calls leave none behind.
    auto* completer = new QCompleter(field);
    completer->setModel(new QStringListModel(texts, completer));
    completer->setCaseSensitivity(Qt::CaseSensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    field->setCompleter(completer);
}

}  // namespace tessaly
