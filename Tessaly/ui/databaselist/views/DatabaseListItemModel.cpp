/*
 * Keeps a snapshot of the listed databases with their presentations and serves it to a Qt view by
 * role. Control goes one way: reload() copies the state of the screen model into the rows, while a
 * drag or a move only turns row numbers into database ids and hands them to the screen model. The
 * rows here change on the next reload() and at no other time, so both move entry points return
 * false to keep Qt from moving or removing rows itself.
 */
#include "Tessaly/ui/databaselist/views/DatabaseListItemModel.hpp"

#include <QMimeData>

#include "Tessaly/ui/foundation/Texts.hpp"

namespace tessaly {

DatabaseListItemModel::DatabaseListItemModel(DatabaseListScreenModel& screen, QObject* parent)
    : QAbstractListModel(parent), screen_(screen) {
    reload();
}

void DatabaseListItemModel::reload() {
    std::vector<Row> next;
    for (const auto& reference : screen_.list().databases()) next.push_back({reference, screen_.row(reference)});
    // The sizes are compared first because std::equal reads as many elements from rows_ as next
    // has.
    const bool sameRows = next.size() == rows_.size() &&
                          std::equal(next.begin(), next.end(), rows_.begin(),
                                     [](const Row& a, const Row& b) { return a.reference.id == b.reference.id; });
    if (sameRows) {
        // The same databases in the same order: repaint, keep the selection and scroll.
        rows_ = std::move(next);
        if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
        return;
    }
    // A database came, went or changed place. The reset makes attached views drop their current
    // index and selection, so the owner has to restore them afterwards.
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
}

void DatabaseListItemModel::setSelectedDatabaseID(std::optional<Uuid> id) {
    selected_ = id;
    // Covers all rows, since both the row that loses the mark and the one that gains it need a
    // repaint.
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {SelectedRole});
}

const DatabaseReference* DatabaseListItemModel::reference(const QModelIndex& index) const {
    // The pointer handed out leads into rows_ and dies with the next reload(), so a caller that
    // triggers one has to copy the reference first.
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(rows_.size())) return nullptr;
    return &rows_[static_cast<std::size_t>(index.row())].reference;
}

const DatabaseRowPresentation* DatabaseListItemModel::presentation(const QModelIndex& index) const {
    // reference() has checked the index against the bounds, so the lookup below needs no check of
    // its own.
    if (!reference(index)) return nullptr;
    return &rows_[static_cast<std::size_t>(index.row())].presentation;
}

QModelIndex DatabaseListItemModel::indexOf(const Uuid& id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].reference.id == id) return index(static_cast<int>(i));
    // An id that is not listed gives an invalid index.
    return {};
}

int DatabaseListItemModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent counts none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant DatabaseListItemModel::data(const QModelIndex& index, int role) const {
    const auto* row = presentation(index);
    if (!row) return {};
    const auto& reference = *this->reference(index);
    switch (role) {
        case Qt::DisplayRole: return qs(row->title);
        case Qt::AccessibleTextRole: {
            // Name, badges and status, translated piece by piece.
            QString text = qs(row->title);
            for (const auto& badge : row->badges) text += QStringLiteral(", ") + trText(badge.text);
            if (row->subtitle) text += QStringLiteral(", ") + qs(*row->subtitle);
            if (row->lastOpened) text += QStringLiteral(", ") + qs(*row->lastOpened);
            for (const auto& item : row->statusItems)
                text += QStringLiteral(", ") + (item.isKeyFile ? QObject::tr("Key file %1").arg(qs(item.text)) : trText(item.text));
            return text;
        }
        case IdRole: return qs(reference.id.string());
        case BadgesRole: {
            QStringList badges;
            for (const auto& badge : row->badges) badges << trText(badge.text);
            return badges;
        }
        // With no selected id this is false for every row.
        case SelectedRole: return selected_ && *selected_ == reference.id;
        case IdentifierRole: return QStringLiteral("database.row");
        case PartIdentifiersRole: {
            QStringList identifiers;
            for (const auto& identifier : row->partIdentifiers()) identifiers << qs(identifier);
            return identifiers;
        }
        default: return {};
    }
}

Qt::ItemFlags DatabaseListItemModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the space between and below the rows. Only that accepts drops,
    // so a drag lands between rows and not on one.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

Qt::DropActions DatabaseListItemModel::supportedDropActions() const { return Qt::MoveAction; }
Qt::DropActions DatabaseListItemModel::supportedDragActions() const { return Qt::MoveAction; }
QStringList DatabaseListItemModel::mimeTypes() const { return {QString::fromLatin1(mimeType)}; }

QMimeData* DatabaseListItemModel::mimeData(const QModelIndexList& indexes) const {
    QStringList ids;
    for (const auto& index : indexes)
        if (const auto* r = reference(index)) ids << qs(r->id.string());
    auto* data = new QMimeData;
    // The ids travel as one UTF-8 text, one per line, which dropMimeData splits again.
    data->setData(QString::fromLatin1(mimeType), ids.join(QLatin1Char('\n')).toUtf8());
    return data;
}

bool DatabaseListItemModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                                            const QModelIndex&) const {
    return data && action == Qt::MoveAction && data->hasFormat(QString::fromLatin1(mimeType));
}

bool DatabaseListItemModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                         const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    std::vector<Uuid> ids;
    for (const auto& text : QString::fromUtf8(data->data(QString::fromLatin1(mimeType))).split(QLatin1Char('\n'))) {
        // Text that does not parse as an id is skipped; the other ids still move.
        if (auto id = Uuid::parse(text.toStdString())) ids.push_back(*id);
    }
    if (ids.empty()) return false;
    // Dropped onto a row: before it. Between rows: before the row below.
    moveBefore(ids, parent.isValid() ? parent.row() : row);
    // The list reloads itself; the view must not remove the dragged rows.
    return false;
}

bool DatabaseListItemModel::moveRows(const QModelIndex& sourceParent, int sourceRow, int count,
                                     const QModelIndex& destinationParent, int destinationChild) {
    // Only top-level ranges that lie fully inside the rows pass. With four rows, a start of 3 and
    // a count of 2 is refused, as 5 is more than 4.
    if (sourceParent.isValid() || destinationParent.isValid() || sourceRow < 0 || count <= 0 ||
        sourceRow + count > static_cast<int>(rows_.size()))
        return false;
    std::vector<Uuid> ids;
    for (int i = sourceRow; i < sourceRow + count; ++i) ids.push_back(rows_[static_cast<std::size_t>(i)].reference.id);
    moveBefore(ids, destinationChild);
    return false;
}

void DatabaseListItemModel::moveBefore(const std::vector<Uuid>& ids, int target) {
    std::optional<Uuid> before;
    // A target below the last row, or a negative one, leaves no anchor.
    if (target >= 0 && target < static_cast<int>(rows_.size())) before = rows_[static_cast<std::size_t>(target)].reference.id;
    // The dragged rows themselves are no anchor: the next row below them is.
    for (int i = target; before && std::find(ids.begin(), ids.end(), *before) != ids.end();) {
        // With rows A, B, C, D and B and C dragged to target 1, the anchor steps from B over C to
        // D. Past the last row it becomes empty, which also ends the loop.
        ++i;
        before = i < static_cast<int>(rows_.size()) ? std::optional<Uuid>(rows_[static_cast<std::size_t>(i)].reference.id)
                                                    : std::nullopt;
    }
    screen_.move(ids, before);
}

}  // namespace tessaly
