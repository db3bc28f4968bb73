#pragma once

// A list of entries of the open session as a Qt model: it holds only their ids and makes each
// row's content when asked (user name with references resolved, the folder path when the list
// shows folders, the custom icon), so a hundred thousand rows cost little.

#include <optional>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QIcon>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/lists/EntryRow.hpp"

namespace tessaly {

class Clock;
class SessionBrowsing;

class EntryListItemModel final : public QAbstractListModel {
public:
    EntryListItemModel(SessionBrowsing& session, bool showsFolderPath, QString rowIdentifier,
                       QObject* parent = nullptr);

    // Replaces the rows; the same ids change nothing (a reset only when the list differs).
    void setEntryIDs(std::vector<Uuid> ids);
    const std::vector<Uuid>& entryIDs() const { return ids_; }
    // The content of every row changed (the session's contents moved on).
    void refreshRows();
    std::optional<Uuid> entryID(const QModelIndex& index) const;
    QModelIndex indexOf(const Uuid& id) const;
    std::optional<EntryRowContent> content(const QModelIndex& index) const;

    // The list view asks for every row's index at each layout: made here without the base
    // class's virtual row and column counts.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Rows may be dragged; the view decides per entry when the drag starts.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    SessionBrowsing& session_;
    // The session's clock, read at every paint.
    const Clock& clock_;
    bool showsFolderPath_;
    QString rowIdentifier_;
    std::vector<Uuid> ids_;
    // Decoded custom icons by the icon's id; dropped at every refresh.
    struct CustomIcon {
        bool hasData = false;
        QIcon icon;  // null when the bytes do not decode
    };
    // EntryRowLines of the row.
    QVariant lines(const QModelIndex& index) const;
    // None when the entry has no custom icon bytes.
    const CustomIcon* customIcon(const QModelIndex& index) const;
    mutable std::unordered_map<Uuid, CustomIcon> customIcons_;
    // The row last made, for the several roles one paint asks: its row and the second it was made in.
    struct MadeRow {
        int row;
        double second;
        EntryRowContent content;
    };
    mutable std::optional<MadeRow> lastRow_;
};

}  // namespace tessaly
