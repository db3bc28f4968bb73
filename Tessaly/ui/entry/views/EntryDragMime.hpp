#pragma once

// Entry drags on the desktop: the dragged reference under its own MIME type, and what a
// group row does with it (the lists and the workspace call these from their drag and drop
// handlers).

#include <memory>
#include <vector>

#include <QMimeData>

#include "Tessaly/ui/entry/EntryDrag.hpp"

namespace tessaly {

// None when the entry may not be dragged (read-only database, recycle bin).
QMimeData* makeEntryDragMimeData(const SessionEditing& session, const Uuid& entryID);
// The items a drag carries; what does not decode is left out.
std::vector<EntryDragItem> entryDragItems(const QMimeData* data);
// Whether a group row takes the drag (and shows its highlight).
bool acceptsEntryDrag(const SessionEditing& session, const Uuid& groupID, const QMimeData* data);
// The drop: moves and saves; false when refused.
bool dropEntryDrag(const std::shared_ptr<SessionEditing>& session, const Uuid& groupID, const QMimeData* data);

}  // namespace tessaly
