#pragma once

// Entries dragged within the window travel under a private type that carries their ids and a
// token of this process, so data dropped from anywhere else never moves an entry.

#include <vector>

#include "Tessaly/platform/Uuid.hpp"

class QMimeData;

namespace tessaly {

QMimeData* makeEntryDragData(const std::vector<Uuid>& entryIDs);
// The ids, when the data was made by this process; empty otherwise.
std::vector<Uuid> draggedEntryIDs(const QMimeData* data);

}  // namespace tessaly
