/*
 * Packs an entry reference into Qt mime data when a drag starts and reads it back over a group
 * row. Writer and readers share one format name, and EntryDrop rules on every drag, hover and
 * drop.
 */
#include "Tessaly/ui/entry/views/EntryDragMime.hpp"

#include "Tessaly/ui/foundation/Texts.hpp"

namespace tessaly {

namespace {
QString mimeType() { return qs(EntryDragItem::mimeType); }
}  // namespace

QMimeData* makeEntryDragMimeData(const SessionEditing& session, const Uuid& entryID) {
    if (!EntryDrop::canDrag(session, entryID)) return nullptr;
    // The data has no parent, so the caller owns it until it hands it to a QDrag.
    auto* data = new QMimeData;
    const std::string encoded = EntryDragItem{entryID}.encoded();
    data->setData(mimeType(), QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())));
    return data;
}

std::vector<EntryDragItem> entryDragItems(const QMimeData* data) {
    std::vector<EntryDragItem> items;
    if (!data || !data->hasFormat(mimeType())) return items;
    const QByteArray bytes = data->data(mimeType());
    if (auto item = EntryDragItem::decode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        items.push_back(*item);
    return items;
}

bool acceptsEntryDrag(const SessionEditing& session, const Uuid& groupID, const QMimeData* data) {
    // Looks at the format without decoding. An undecodable payload passes here and reaches
    // EntryDrop::perform() as an empty list.
    return EntryDrop::canAccept(session, groupID) && data && data->hasFormat(mimeType());
}

bool dropEntryDrag(const std::shared_ptr<SessionEditing>& session, const Uuid& groupID, const QMimeData* data) {
    if (!session || !acceptsEntryDrag(*session, groupID, data)) return false;
    return EntryDrop::perform(session, entryDragItems(data), groupID);
}

}  // namespace tessaly
