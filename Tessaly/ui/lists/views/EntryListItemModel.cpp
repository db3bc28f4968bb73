/*
 * Serves entry rows to Qt views from a plain list of ids, looking each entry up in the session
 * when a role is asked for. data() answers the icon, id, identifier and layout roles directly and
 * takes others from the row content() makes, keeping the last one. That row and the decoded icons
 * are caches filled from const methods; setEntryIDs and refreshRows empty them, so refreshRows has
 * to run when entries change while their ids stay the same.
 */
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <QImage>
#include <QPixmap>

#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/ui/lists/views/EntryRowDelegate.hpp"

namespace tessaly {

EntryListItemModel::EntryListItemModel(SessionBrowsing& session, bool showsFolderPath, QString rowIdentifier,
                                       QObject* parent)
    : QAbstractListModel(parent),
      session_(session),
      clock_(session.runtime().clock),
      showsFolderPath_(showsFolderPath),
      rowIdentifier_(std::move(rowIdentifier)) {}

void EntryListItemModel::setEntryIDs(std::vector<Uuid> ids) {
    // Asked at every change of the session with up to 100,000 ids: one comparison of the
    // whole block, not one call per id.
    static_assert(sizeof(Uuid) == 16 && std::is_trivially_copyable_v<Uuid>);
    // A different order counts as a difference too. Skipping the reset spares views their
    // selection and scroll position; the empty test keeps memcmp away from null pointers.
    if (ids.size() == ids_.size() && (ids.empty() || std::memcmp(ids.data(), ids_.data(), ids.size() * sizeof(Uuid)) == 0))
        return;
    beginResetModel();
    ids_ = std::move(ids);
    // lastRow_ is keyed by row number, which may now mean another entry, so it goes before
    // endResetModel lets views ask again.
    customIcons_.clear();
    lastRow_.reset();
    endResetModel();
}

void EntryListItemModel::refreshRows() {
    customIcons_.clear();
    lastRow_.reset();
    // Without rows there is no valid index to name; with three ids the range is rows 0 to 2.
    if (!ids_.empty()) emit dataChanged(index(0), index(static_cast<int>(ids_.size()) - 1));
}

std::optional<Uuid> EntryListItemModel::entryID(const QModelIndex& index) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= static_cast<int>(ids_.size())) return std::nullopt;
    return ids_[static_cast<std::size_t>(index.row())];
}

QModelIndex EntryListItemModel::indexOf(const Uuid& id) const {
    // A selection change looks its row up among up to 100,000: compared as two words, not bytes.
    std::uint64_t wanted[2];
    std::memcpy(wanted, id.bytes.data(), sizeof wanted);
    for (std::size_t row = 0; row < ids_.size(); ++row) {
        std::uint64_t words[2];
        std::memcpy(words, ids_[row].bytes.data(), sizeof words);
        // XOR leaves a bit wherever the words differ, so the OR is zero only when all 16 bytes
        // match.
        if (((words[0] ^ wanted[0]) | (words[1] ^ wanted[1])) == 0) return index(static_cast<int>(row));
    }
    return {};
}

std::optional<EntryRowContent> EntryListItemModel::content(const QModelIndex& index) const {
    auto id = entryID(index);
    if (!id) return std::nullopt;
    const KPEntry* entry = session_.entry(*id);
    if (!entry) return std::nullopt;
    const SecureString username = session_.resolveReferences(entry->username);
    std::optional<std::string> folder;
    if (showsFolderPath_) folder = session_.folderPath(*id);
    return entryRowContent(*entry, username.view(),
                           folder ? std::optional<std::string_view>(*folder) : std::nullopt,
                           clock_.now());
}

QModelIndex EntryListItemModel::index(int row, int column, const QModelIndex& parent) const {
    // A row past the end gives an invalid index, which is what stops a caller stepping with
    // index(row + 1).
    if (parent.isValid() || column != 0 || row < 0 || row >= static_cast<int>(ids_.size())) return {};
    return createIndex(row, column);
}

int EntryListItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

QVariant EntryListItemModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::DecorationRole) {
        const CustomIcon* custom = customIcon(index);
        return custom && !custom->icon.isNull() ? QVariant(custom->icon) : QVariant();
    }
    if (role == EntryRowRole::EntryID) {
        auto id = entryID(index);
        return id ? QVariant(QString::fromStdString(id->string())) : QVariant();
    }
    if (role == EntryRowRole::Identifier) return entryID(index) ? QVariant(rowIdentifier_) : QVariant();
    if (role == EntryRowRole::Lines) return lines(index);
    // Custom icon bytes, decoded or not, stop the website icon.
    if (role == EntryRowRole::WebsiteHost && customIcon(index)) return {};
    // The time is read at every paint, so an entry that expires while shown gets its badge at
    // the next redraw; within one second the rows made are reused across roles.
    const double second = std::floor(clock_.now().secondsSinceReferenceDate);
    // Times 100.2 and 100.9 share second 100 and reuse the row; 101.0 makes a new one.
    if (!lastRow_ || lastRow_->row != index.row() || lastRow_->second != second) {
        auto row = content(index);
        if (!row) return {};
        lastRow_ = MadeRow{index.row(), second, std::move(*row)};
    }
    return entryRowData(lastRow_->content, role, rowIdentifier_);
}

QVariant EntryListItemModel::lines(const QModelIndex& index) const {
    // Asked of every row at each layout: read from the entry as stored, without making the row.
    auto id = entryID(index);
    const KPEntry* entry = id ? session_.entry(*id) : nullptr;
    // Lines carry the stored text; a user name holding a reference reads differently once
    // resolved, so such a row gets none.
    if (!entry || entry->title.empty() || FieldReferenceResolver::holdsReference(entry->username)) return {};
    // Holds addresses of the entry's own strings, valid only while the session keeps that entry in
    // place.
    EntryRowLines lines{&entry->title, &entry->username, false};
    if (showsFolderPath_) {
        const auto& paths = session_.entryFolderPaths();
        const auto folder = paths.find(*id);
        lines.hasFolder = folder != paths.end() && !folder->second.empty();
    }
    // Fitting inside QVariant's internal space avoids a heap allocation per row.
    static_assert(QVariant::Private::CanUseInternalSpace<EntryRowLines>);
    return QVariant::fromValue(lines);
}

const EntryListItemModel::CustomIcon* EntryListItemModel::customIcon(const QModelIndex& index) const {
    auto id = entryID(index);
    const KPEntry* entry = id ? session_.entry(*id) : nullptr;
    if (!entry || !entry->customIconUUID) return nullptr;
    auto cached = customIcons_.find(*entry->customIconUUID);
    if (cached == customIcons_.end()) {
        // An icon without bytes is cached as well, so its lookup is not repeated for every entry
        // that uses the same id.
        CustomIcon icon;
        if (auto bytes = session_.entryCustomIconData(*entry)) {
            // Set before decoding, so undecodable bytes still return a non-null pointer with a
            // null icon: no decoration, and no website host either.
            icon.hasData = true;
            QImage image;
            if (image.loadFromData(bytes->data(), static_cast<int>(bytes->size())))
                icon.icon = QIcon(QPixmap::fromImage(image));
        }
        cached = customIcons_.emplace(*entry->customIconUUID, std::move(icon)).first;
    }
    // Pointers to unordered_map elements survive later inserts but not clear(), so the result is
    // for immediate use and must not be kept.
    return cached->second.hasData ? &cached->second : nullptr;
}

Qt::ItemFlags EntryListItemModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QAbstractListModel::flags(index);
    // An invalid index names no row, so it gets only the base class's flags.
    if (index.isValid()) flags |= Qt::ItemIsDragEnabled;
    return flags;
}

}  // namespace tessaly
