/*
 * Carries an entry's identifier through a drag as JSON text and moves the dropped entries into a
 * group. canDrag and canAccept answer while the drag is on; perform checks the target again, makes
 * the edit and starts the save.
 */
#include "Tessaly/ui/entry/EntryDrag.hpp"

#include <nlohmann/json.hpp>

#include "Tessaly/ui/entry/EntryDetailContent.hpp"

namespace tessaly {

std::string EntryDragItem::encoded() const {
    nlohmann::json object = {{"entryID", entryID.string()}};
    return object.dump();
}

std::optional<EntryDragItem> EntryDragItem::decode(std::string_view json) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto found = parsed.find("entryID");
    if (found == parsed.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    // 36 is the hyphenated form: 32 hex digits and 4 hyphens.
    if (text.size() != 36) return std::nullopt;
    auto id = Uuid::parse(text);
    if (!id) return std::nullopt;
    return EntryDragItem{*id};
}

namespace EntryDrop {

bool canDrag(const SessionEditing& session, const Uuid& entryID) {
    // An entry already in the recycle bin cannot be dragged, even in an editable database.
    return EntryDetail::isEditable(session) && session.entry(entryID) != nullptr &&
           !session.recycleBinEntryIDs().contains(entryID);
}

bool canAccept(const SessionEditing& session, const Uuid& groupID) { return session.canDropEntry(groupID); }

bool perform(const std::shared_ptr<SessionEditing>& session, const std::vector<EntryDragItem>& items,
             const Uuid& groupID) {
    if (!session || !session->canDropEntry(groupID)) return false;
    std::vector<Uuid> ids;
    for (const auto& item : items) ids.push_back(item.entryID);
    bool moved = false;
    try {
        moved = session->dropEntries(ids, groupID);
    } catch (...) {
        session->setSaveError(DatabaseSaveError::from(std::current_exception()));
        return false;
    }
    // Nothing moved means nothing to save.
    if (!moved) return false;
    std::weak_ptr<SessionEditing> weak = session;
    session->save([weak](std::exception_ptr error) {
        auto open = weak.lock();
        if (error && open) open->setSaveError(DatabaseSaveError::from(error));
    });
    // True reports the move, not the save, which may still fail later and then sets saveError.
    return true;
}

}  // namespace EntryDrop

}  // namespace tessaly
