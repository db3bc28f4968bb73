#pragma once

// Paints entry rows from model roles: icon, title, user name, folder line elided at its head,
// badges at the trailing edge. Any model that answers these roles (entryRowData fills them
// from an EntryRowContent) gets the same rows; no widget is made per row.

#include <QIcon>
#include <QStyledItemDelegate>

#include "Tessaly/app/foundation/RowHover.hpp"
#include "Tessaly/ui/lists/EntryRow.hpp"

namespace tessaly {

namespace EntryRowRole {
enum : int {
    EntryID = Qt::UserRole + 300,  // upper-case UUID text
    Username,                      // QString; absent: no second line
    FolderPath,                    // QString; absent: no folder line
    Badges,                        // QVariantList of EntryRowBadge::Kind as int, in order
    BadgeIdentifiers,              // QStringList, in the same order
    Identifier,                    // QString: the row's accessibility identifier
    IconID,                        // qlonglong: the standard icon when no decoration is given
    IsUntitled,                    // bool: Qt::DisplayRole holds the "(untitled)" text
    // int: 0 lets the title and user name wrap (short lists); otherwise every row has this many
    // caption lines under a one-line title, each cut to fit, so all rows are one height and a
    // list of a hundred thousand lays out at once.
    ReservedLines,
};
}

// One role of a row made from its content; Qt::DisplayRole is the shown title,
// Qt::AccessibleTextRole the accessible text, both with fixed texts translated.
QVariant entryRowData(const EntryRowContent& content, int role, const QString& rowIdentifier);

class EntryRowDelegate final : public QStyledItemDelegate {
public:
    explicit EntryRowDelegate(QObject* parent = nullptr, RowHover hover = RowHover::row);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int iconColumn = 28;
    static constexpr int iconSize = 24;
    static QColor badgeColor(EntryRowBadge::Tint tint);

private:
    RowHover hover_;
};

}  // namespace tessaly
