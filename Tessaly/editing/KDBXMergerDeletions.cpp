/*
 * Settles the deletions recorded by both copies against the merged tree and completes the metadata
 * that tree needs. The records of both sides are joined by identifier in deletionRecords_. A walk
 * from the leaves up then removes items, drops the records that a later edit overrules and
 * corrects the summary's counters. The records left over become the new deletion list. Remote
 * icons that the tree uses are copied into both the icon map and the preserved XML.
 */
#include <algorithm>

#include "Tessaly/editing/KDBXMerger.hpp"
#include "Tessaly/kdbx/CustomIconsXML.hpp"

namespace tessaly::KDBXMerger {

void Engine::mergeDeletedObjects() {
    // Identifiers in the order first read, local before remote, since the hash map gives no
    // dependable order for the rebuilt list.
    std::vector<Uuid> firstMet;
    auto read = [&](const std::vector<KPDeletedObject>& records) {
        for (const auto& record : records) {
            auto [it, inserted] = deletionRecords_.try_emplace(record.uuid, record.deletionTime);
            if (inserted) {
                firstMet.push_back(record.uuid);
            } else if (record.deletionTime < it->second) {
                // The earliest deletion counts: with records at 100 s and 200 s, an item edited at
                // 150 s outlives both.
                it->second = record.deletionTime;
            }
        }
    };
    read(local_.meta.deletedObjects);
    read(remote_.meta.deletedObjects);

    // Must run before the list is rebuilt, because the walk erases the survivors' records from
    // deletionRecords_.
    applyDeletions(*root_);

    meta_.deletedObjects.clear();
    for (const auto& id : firstMet) {
        auto record = deletionRecords_.find(id);
        if (record != deletionRecords_.end()) meta_.deletedObjects.push_back({id, record->second});
    }

    // Sets, so an identifier listed twice on one side counts once. Local A, B and merged B, C give
    // one dropped and one added.
    std::unordered_set<Uuid> localIDs;
    for (const auto& record : local_.meta.deletedObjects) localIDs.insert(record.uuid);
    std::unordered_set<Uuid> mergedIDs;
    for (const auto& record : meta_.deletedObjects) mergedIDs.insert(record.uuid);
    summary_.tombstonesDropped = std::ranges::count_if(localIDs, [&](const Uuid& id) { return !mergedIDs.contains(id); });
    summary_.tombstonesAdded = std::ranges::count_if(mergedIDs, [&](const Uuid& id) { return !localIDs.contains(id); });
}

void Engine::applyDeletions(KPGroup& group) {
    // Children first, so a subgroup emptied below can go in the same pass. The group passed in is
    // not tested itself, which keeps the root. The predicates change records and counters, so each
    // item may be asked about only once.
    for (const auto& child : group.groups) applyDeletions(*child);
    group.entries.eraseIf([&](const KPEntry& entry) { return shouldRemoveEntry(entry); });
    std::erase_if(group.groups, [&](const KPGroupPtr& child) { return shouldRemoveGroup(*child); });
}

bool Engine::survivesDeletion(const Uuid& id, const std::optional<Date>& time) {
    auto record = deletionRecords_.find(id);
    if (record == deletionRecords_.end()) return true;
    if (!time) return false;
    // The deletion wins a tie: an item edited at 10.9 s and deleted at 10.2 s goes, one edited at
    // 11.0 s stays and loses its record.
    if (wholeSecond(*time) > wholeSecond(record->second)) {
        deletionRecords_.erase(record);
        return true;
    }
    return false;
}

bool Engine::shouldRemoveEntry(const KPEntry& entry) {
    if (survivesDeletion(entry.id, entry.lastModificationTime)) return false;
    entryOwnerByID_.erase(entry.id);
    recordDeletion(entry.id, graftedEntryIDs_.contains(entry.id));
    return true;
}

bool Engine::shouldRemoveGroup(const KPGroup& group) {
    if (survivesDeletion(group.id, group.lastModificationTime)) return false;
    if (!group.entries.empty() || !group.groups.empty()) {
        // Contents that outlived the deletion keep their group, which then loses its record.
        deletionRecords_.erase(group.id);
        return false;
    }
    groupsByID_.erase(group.id);
    parentByGroupID_.erase(group.id);
    // A grafted group was counted as added, so its removal takes that back instead of counting as
    // a deletion.
    if (graftedGroupIDs_.contains(group.id)) {
        --summary_.groupsAdded;
    } else {
        ++summary_.deletionsApplied;
    }
    return true;
}

void Engine::recordDeletion(const Uuid& entryID, bool grafted) {
    if (grafted) {
        --summary_.entriesAdded;
        std::erase(summary_.addedEntryIDs, entryID);
        return;
    }
    ++summary_.deletionsApplied;
    std::erase(summary_.updatedEntryIDs, entryID);
    std::erase(summary_.movedEntryIDs, entryID);
    summary_.deletedEntryIDs.push_back(entryID);
}

void Engine::collectIconReferences(const KPGroup& group, std::set<Uuid>& references) {
    if (group.customIconUUID) references.insert(*group.customIconUUID);
    for (const auto& entry : group.entries) {
        if (entry.customIconUUID) references.insert(*entry.customIconUUID);
    }
    for (const auto& child : group.groups) collectIconReferences(*child, references);
}

void Engine::mergeMetadata() {
    if (!meta_.recycleBinUUID && remote_.meta.recycleBinUUID) {
        meta_.recycleBinUUID = remote_.meta.recycleBinUUID;
        meta_.hasRecycleBinUUIDElement = true;
    }

    // Ordered by identifier bytes, which is the order of their text form.
    std::set<Uuid> used;
    collectIconReferences(*root_, used);
    for (const auto& icon : used) {
        // An icon already present locally keeps its local image, even if the remote has another
        // under the same identifier.
        if (!remoteIconReferences_.contains(icon) || meta_.customIcons.contains(icon)) continue;
        auto image = remote_.meta.customIcons.find(icon);
        std::optional<OpaqueXMLNodes> nodes;
        if (image != remote_.meta.customIcons.end()) {
            nodes = CustomIconsXML::insertingIcon(icon, image->second, meta_.unknownXML);
        }
        // Without a remote image, or a place for it in the XML, the reference stays in the tree
        // and is only counted.
        if (!nodes) {
            ++summary_.danglingIconReferences;
            continue;
        }
        // The next icon is inserted into this result, so several icons add up.
        meta_.unknownXML = std::move(*nodes);
        meta_.customIcons[icon] = image->second;
        ++summary_.customIconsSpliced;
    }
}

}  // namespace tessaly::KDBXMerger
