#pragma once

// Paints one database row from its presentation: icon, name with badges, file name,
// last-opened line and status line; the selected row on an accent background, the others
// with the hover highlight.

#include <QIcon>
#include <QStyledItemDelegate>

namespace tessaly {

struct DatabaseRowPresentation;

class DatabaseRowDelegate final : public QStyledItemDelegate {
public:
    explicit DatabaseRowDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static QIcon rowIcon(const DatabaseRowPresentation& row);
};

}  // namespace tessaly
