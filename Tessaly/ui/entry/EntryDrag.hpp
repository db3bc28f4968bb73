#pragma once

// Entries dragged onto groups: the dragged reference and the drop that moves them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/SessionEditing.hpp"

namespace tessaly {

struct EntryDragItem {
    Uuid entryID;

    static constexpr std::string_view contentType = "qx.lume.calvento.entry-reference";
    // The MIME type the desktop's drag carries it under.
    static constexpr std::string_view mimeType = "application/x-qx.lume.calvento.entry-reference";

    // {"entryID":"<UPPER-CASE UUID>"}: 50 bytes, nothing else.
    std::string encoded() const;
    // Either letter case; none for anything but an object whose "entryID" is a UUID text.
    static std::optional<EntryDragItem> decode(std::string_view json);
    bool operator==(const EntryDragItem&) const = default;
};

namespace EntryDrop {

// Whether the row may be dragged / the group row accepts drops (and shows a highlight).
bool canDrag(const SessionEditing& session, const Uuid& entryID);
bool canAccept(const SessionEditing& session, const Uuid& groupID);
// Moves the items into the group in one edit and starts a save; true when the drop is
// accepted. A refused edit and a failed save land in the session's saveError.
bool perform(const std::shared_ptr<SessionEditing>& session, const std::vector<EntryDragItem>& items,
             const Uuid& groupID);

}  // namespace EntryDrop

}  // namespace tessaly
