#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "Tessaly/editing/KDBXMerger.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/PendingUploadMergeReport.hpp"

namespace tessaly {

// What the merges of one pending-upload run did to each entry, folded over the runs' summaries
// in marker order.
struct MergedEntryChangeLog {
    using Change = PendingUploadMergedEntry::Change;
    using Item = std::pair<Uuid, Change>;

    std::vector<Uuid> order;  // first recorded first; never loses an id
    std::unordered_map<Uuid, Change> changes;

    // Added wins over a later update, an update over a move; an entry added and then deleted
    // within the run is left out.
    void record(const KDBXMerger::Summary& summary);
    // The recorded changes in `order`, without the ids left out.
    std::vector<Item> orderedChanges() const;
};

}  // namespace tessaly
