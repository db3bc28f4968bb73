#pragma once

// Paints entry rows from model roles: icon, title and user name wrapped to their whole text,
// folder line elided at its head, badges at the trailing edge. Any model that answers these roles (entryRowData fills them
// from an EntryRowContent) gets the same rows; no widget is made per row.

#include <QIcon>
#include <QStyledItemDelegate>

#include "Tessaly/ui/foundation/RowHover.hpp"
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
    WebsiteHost,                   // QString: the host whose website icon the row may show
};
}

// One role of a row made from its content; Qt::DisplayRole is the shown title,
// Qt::AccessibleTextRole the accessible text, both with fixed texts translated.
QVariant entryRowData(const EntryRowContent& content, int role, const QString& rowIdentifier);

class EntryRowWebsiteIcons;

class EntryRowDelegate final : public QStyledItemDelegate {
public:
    explicit EntryRowDelegate(QObject* parent = nullptr, RowHover hover = RowHover::row);
    // Rows without a custom icon show their website's from here (none: never).
    void setWebsiteIcons(EntryRowWebsiteIcons* icons) { websiteIcons_ = icons; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int iconColumn = 28;
    static constexpr int iconSize = 24;
    static QColor badgeColor(EntryRowBadge::Tint tint);

private:
    RowHover hover_;
    EntryRowWebsiteIcons* websiteIcons_ = nullptr;
};

}  // namespace tessaly
