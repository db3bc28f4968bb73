/*
 * Folds merge summaries into one net change per entry and lists the results in first-recorded
 * order. The id list and the change map are separate, so an id can stay in the list without a
 * change in the map.
 */
#include "Tessaly/session/MergedEntryChangeLog.hpp"

#include <algorithm>

namespace tessaly {

void MergedEntryChangeLog::record(const KDBXMerger::Summary& summary) {
    auto set = [this](const Uuid& id, Change change) {
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
        changes[id] = change;
    };
    auto recorded = [this](const Uuid& id) -> const Change* {
        auto found = changes.find(id);
        return found == changes.end() ? nullptr : &found->second;
    };
    for (const auto& id : summary.addedEntryIDs) set(id, Change::added);
    for (const auto& id : summary.updatedEntryIDs) {
        const auto* before = recorded(id);
        if (!before || *before != Change::added) set(id, Change::changed);
    }
    for (const auto& id : summary.movedEntryIDs) {
        // An entry both updated and moved in one summary stays changed, because the updates were
        // recorded first.
        if (!recorded(id)) set(id, Change::moved);
    }
    for (const auto& id : summary.deletedEntryIDs) {
        const auto* before = recorded(id);
        if (before && *before == Change::added) {
            // The id stays in `order`, so if a later summary records it again, it returns to its
            // first position.
            changes.erase(id);
        } else {
            set(id, Change::deleted);
        }
    }
}

std::vector<MergedEntryChangeLog::Item> MergedEntryChangeLog::orderedChanges() const {
    std::vector<Item> items;
    for (const auto& id : order) {
        auto found = changes.find(id);
        if (found != changes.end()) items.emplace_back(id, found->second);
    }
    return items;
}

}  // namespace tessaly
