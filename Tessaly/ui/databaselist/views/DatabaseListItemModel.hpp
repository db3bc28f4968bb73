#pragma once

// The list's rows as a Qt model: one row per listed database, its identity, presentation
// and accessible text as roles, and drag-and-drop that moves rows by identity.

#include <vector>

#include <QAbstractListModel>

#include "Tessaly/ui/databaselist/DatabaseListScreenModel.hpp"

namespace tessaly {

class DatabaseListItemModel final : public QAbstractListModel {
public:
    enum Role {
        IdRole = Qt::UserRole + 1,  // the database id, upper-case text
        BadgesRole,                 // QStringList
        SelectedRole,               // bool: the row of the database shown beside the list
        IdentifierRole,             // "database.row": what tests and accessibility find rows by
        PartIdentifiersRole,        // QStringList: the identifiers of the parts the row shows
    };
    static constexpr const char* mimeType = "application/x-calvento-database-ids";

    DatabaseListItemModel(DatabaseListScreenModel& screen, QObject* parent = nullptr);

    // Rebuilds the rows from the list model (the list or its statuses changed).
    void reload();
    void setSelectedDatabaseID(std::optional<Uuid> id);
    const std::optional<Uuid>& selectedDatabaseID() const { return selected_; }

    const DatabaseReference* reference(const QModelIndex& index) const;
    const DatabaseRowPresentation* presentation(const QModelIndex& index) const;
    QModelIndex indexOf(const Uuid& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    // Moves the dragged databases before the row at `row` (or onto `parent`'s row).
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // The list view's own internal move asks here: the same move by identity. Never moves
    // rows itself (the list reloads from the registry); a drop that arrives both ways moves once.
    bool moveRows(const QModelIndex& sourceParent, int sourceRow, int count, const QModelIndex& destinationParent,
                  int destinationChild) override;

private:
    void moveBefore(const std::vector<Uuid>& ids, int target);
    struct Row {
        DatabaseReference reference;
        DatabaseRowPresentation presentation;
    };
    DatabaseListScreenModel& screen_;
    std::vector<Row> rows_;
    std::optional<Uuid> selected_;
};

}  // namespace tessaly
