// Lists the views offer: move and merge destinations, history versions, custom icons.

#include <algorithm>

#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

const KPGroup* DatabaseViewModel::topLevelGroup() const {
    auto id = topLevelGroupID();
    return id ? group(*id) : nullptr;
}

std::vector<DatabaseViewModel::MoveDestinationOption> DatabaseViewModel::moveDestinations(
    std::optional<Uuid> excluded, std::optional<Uuid> currentParent) const {
    std::vector<MoveDestinationOption> rows;
    const KPGroup* top = topLevelGroup();
    if (!top) return rows;
    const auto& bin = indexes_.recycleBinID();
    auto walk = [&](auto&& self, const KPGroup& group, int depth) -> void {
        if (group.id == bin || group.id == excluded) return;
        rows.push_back({group.id, group.name, depth, currentParent == group.id});
        for (const auto& child : group.groups) self(self, *child, depth + 1);
    };
    walk(walk, *top, 0);
    return rows;
}

std::vector<DatabaseViewModel::MoveDestinationOption> DatabaseViewModel::entryMoveDestinations(
    const Uuid& entryID) const {
    auto parent = indexes_.entryParentGroupIDs.find(entryID);
    if (!entry(entryID) || parent == indexes_.entryParentGroupIDs.end()) return {};
    return moveDestinations(std::nullopt, parent->second);
}

std::vector<DatabaseViewModel::MoveDestinationOption> DatabaseViewModel::groupMoveDestinations(
    const Uuid& groupID) const {
    if (!group(groupID)) return {};
    std::optional<Uuid> parent;
    for (const auto& [id, candidate] : indexes_.groupIndex) {
        for (const auto& child : candidate->groups) {
            if (child->id == groupID) parent = id;
        }
    }
    return moveDestinations(groupID, parent);
}

std::vector<DatabaseViewModel::MergeTargetOption> DatabaseViewModel::mergeTargetOptions(
    const Uuid& sourceEntryID) const {
    std::vector<MergeTargetOption> rows;
    const KPGroup* top = topLevelGroup();
    if (!top) return rows;
    const auto& bin = indexes_.recycleBinID();
    auto walk = [&](auto&& self, const KPGroup& group, const std::string& path) -> void {
        if (group.id == bin) return;
        for (const auto& entry : group.entries) {
            if (entry.id != sourceEntryID) rows.push_back({entry.id, entry.title, entry.username, path});
        }
        for (const auto& child : group.groups) self(self, *child, path + " \u203A " + child->name);
    };
    walk(walk, *top, top->name);
    return rows;
}

std::vector<DatabaseViewModel::EntryHistoryVersion> DatabaseViewModel::historyVersions(const Uuid& entryID) const {
    std::vector<EntryHistoryVersion> rows;
    const KPEntry* found = entry(entryID);
    if (!found) return rows;
    const auto& history = found->history;
    for (std::size_t i = 0; i < history.size(); ++i) rows.push_back({static_cast<int>(i), history[i]});
    std::stable_sort(rows.begin(), rows.end(), [](const EntryHistoryVersion& a, const EntryHistoryVersion& b) {
        const auto& ta = a.entry.lastModificationTime;
        const auto& tb = b.entry.lastModificationTime;
        if (ta && tb && *ta != *tb) return *ta > *tb;
        if (ta.has_value() != tb.has_value()) return ta.has_value();
        return a.index < b.index;
    });
    return rows;
}

std::vector<DatabaseViewModel::CustomIcon> DatabaseViewModel::customIcons() const {
    std::vector<CustomIcon> icons;
    const KPMeta* meta = currentMeta();
    if (!meta) return icons;
    for (const auto& [id, data] : meta->customIcons) icons.push_back({id, data});
    std::sort(icons.begin(), icons.end(),
              [](const CustomIcon& a, const CustomIcon& b) { return a.id.string() < b.id.string(); });
    return icons;
}

}  // namespace tessaly
