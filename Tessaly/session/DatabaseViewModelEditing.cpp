// Editing: the one road into the draft and the user actions built on it.

#include <unordered_set>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

namespace {

// Answers from the standard symbol table alone. setGroupIcon and setEntryIcon drop a choice that
// fails this test without a word, while updateGroup throws.
bool isStandardIcon(std::int64_t iconID) { return standardIconSymbols(iconID).has_value(); }

// Adds the ids of the group itself and of all that lies below it, without clearing the sets first.
// Group A with entry e1 and a child B holding e2 gives groups {A, B} and entries {e1, e2}.
void collectSubtree(const KPGroup& group, std::unordered_set<Uuid>& groups, std::unordered_set<Uuid>& entries) {
    groups.insert(group.id);
    for (const auto& entry : group.entries) entries.insert(entry.id);
    for (const auto& child : group.groups) collectSubtree(*child, groups, entries);
}

}  // namespace

// Edits pile up: with a draft present the next edit starts from a copy of it, and only the first
// one starts from the opened tree, which needs root, meta and session key together.
DatabaseDraft DatabaseViewModel::makeDraft() const {
    if (draft_) return *draft_;
    if (!rootGroup_ || !unlockedMeta_ || !sessionKey_) throw SaveError(SaveErrorCode::saveContextUnavailable);
    // The opened tree is never written in place, so the draft shares it rather than copying.
    return DatabaseDraft(KPGroupConstPtr(rootGroup_), *unlockedMeta_, *sessionKey_);
}

// A batch lands whole or not at all. The edits run on a local draft that setDraft publishes after
// the last one, so an edit that throws midway leaves draft_ as it was. An empty batch returns
// before the unlock check and so never throws.
void DatabaseViewModel::applyEdit(const std::vector<EntryEdit>& edits) {
    if (edits.empty()) return;
    // While unlocking or reloading the tree is about to be replaced: an edit taken now would
    // be dropped without a word.
    if (!isUnlocked()) throw SaveError(SaveErrorCode::saveContextUnavailable);
    auto next = makeDraft();
    // Each edit sees the result of those before it, so the order of the vector matters.
    for (const auto& edit : edits) next = next.applying(edit);
    setDraft(std::make_shared<const DatabaseDraft>(std::move(next)));
    // The conflict was about the draft before this edit.
    setSaveConflict(std::nullopt);
    if (indexes_.root() && operations_.refreshAutoFillIdentities) operations_.refreshAutoFillIdentities(*indexes_.root());
    resetInactivityTimer();
}

// applyEdit does not report the id of the new entry, so it is found by comparison: if the parent
// held {a, b} and now holds {a, b, c}, c is returned. A refused edit throws; nullopt means only
// that no new entry turned up under the parent.
std::optional<Uuid> DatabaseViewModel::saveEntryDraft(EntryDraftPayload payload, const Uuid& parentGroupID) {
    std::unordered_set<Uuid> before;
    before.reserve(indexes_.entryIndex.size());
    for (const auto& [id, entry] : indexes_.entryIndex) before.insert(id);
    applyEdit({EntryEdit::createEntry(parentGroupID, std::move(payload))});
    // Looked up after the edit, because the tree from before it would not show the new entry.
    const KPGroup* parent = group(parentGroupID);
    if (!parent) return std::nullopt;
    for (const auto& entry : parent->entries) {
        if (!before.contains(entry.id)) return entry.id;
    }
    return std::nullopt;
}

void DatabaseViewModel::createGroup(std::string_view name, const Uuid& parentGroupID) {
    auto trimmed = std::string(unicode::trimmed(name));
    // A name that is blank after trimming is ignored quietly, where updateGroup throws.
    if (trimmed.empty()) return;
    applyEdit({EntryEdit::createGroup(parentGroupID, std::move(trimmed))});
}

void DatabaseViewModel::deleteEntry(const Uuid& entryID, bool sendToRecycleBin) {
    applyEdit({EntryEdit::deleteEntry(entryID, sendToRecycleBin)});
    // Tested after the edit: the selection is cleared here only if the id still resolves, as for
    // an entry that was moved rather than removed.
    if (selectedEntryID_ == entryID && entry(entryID)) setSelectedEntryID(std::nullopt);
}

void DatabaseViewModel::deleteGroup(const Uuid& groupID, bool sendToRecycleBin) {
    std::unordered_set<Uuid> groups;
    std::unordered_set<Uuid> entries;
    // Must run before the edit, while the group can still be found with its contents in place. An
    // unknown id leaves both sets empty, and the selection then stays as it is.
    if (const KPGroup* target = group(groupID)) collectSubtree(*target, groups, entries);
    applyEdit({EntryEdit::deleteGroup(groupID, sendToRecycleBin)});
    // The selection may sit on a nested group rather than the deleted one, hence the test against
    // the whole subtree.
    if (selectedGroupID_ && groups.contains(*selectedGroupID_)) setSelectedGroupID(topLevelGroupID());
    if (selectedEntryID_ && entries.contains(*selectedEntryID_) && entry(*selectedEntryID_)) {
        setSelectedEntryID(std::nullopt);
    }
}

void DatabaseViewModel::moveEntry(const Uuid& entryID, const Uuid& destinationGroupID) {
    if (!entry(entryID) || !group(destinationGroupID)) return;
    auto parent = indexes_.entryParentGroupIDs.find(entryID);
    // A move to the present parent stops here, since even an edit that changes nothing would set a
    // draft and clear the save conflict.
    if (parent != indexes_.entryParentGroupIDs.end() && parent->second == destinationGroupID) return;
    applyEdit({EntryEdit::moveEntry(entryID, destinationGroupID)});
}

void DatabaseViewModel::moveGroup(const Uuid& groupID, const Uuid& destinationGroupID) {
    if (groupID == destinationGroupID) return;
    const KPGroup* destination = group(destinationGroupID);
    if (!group(groupID) || !destination) return;
    for (const auto& child : destination->groups) {
        if (child->id == groupID) return;
    }
    applyEdit({EntryEdit::moveGroup(groupID, destinationGroupID)});
}

bool DatabaseViewModel::canDropEntry(const Uuid& groupID) const {
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1()) return false;
    if (!group(groupID)) return false;
    return !indexes_.isInRecycleBin(groupID);
}

// Returns true only if at least one move was applied. For [a, a, b, c], with b in the recycle bin
// and c already in the target, one move is made, for a. The moves go in as one batch, so a refusal
// throws and none of them sticks.
bool DatabaseViewModel::dropEntries(const std::vector<Uuid>& entryIDs, const Uuid& targetGroupID) {
    if (!canDropEntry(targetGroupID)) return false;
    std::unordered_set<Uuid> seen;
    std::vector<EntryEdit> edits;
    for (const auto& id : entryIDs) {
        if (!seen.insert(id).second || !entry(id) || indexes_.recycleBinEntryIDs.contains(id)) continue;
        if (parentGroupID(id) == targetGroupID) continue;
        edits.push_back(EntryEdit::moveEntry(id, targetGroupID));
    }
    if (edits.empty()) return false;
    applyEdit(edits);
    return true;
}

// Only computes the merge and leaves the draft alone. mergeEntries calls it too, so what is
// previewed and what is applied come from the same calculation.
EntryMerger::Result DatabaseViewModel::previewMerge(const Uuid& sourceID, const Uuid& targetID) const {
    const KPEntry* source = entry(sourceID);
    const KPEntry* target = entry(targetID);
    if (!source || !target || !sessionKey_) throw DatabaseDraft::DraftError::entryNotFound(sourceID);
    return EntryMerger::merge(*source, *target, *sessionKey_);
}

void DatabaseViewModel::mergeEntries(const Uuid& sourceID, const Uuid& targetID) {
    if (databaseReference_.isReadOnly || openedFormatVersion_ == KDBXParser::FileVersion::kdbx3_1())
        throw SaveError(SaveErrorCode::databaseIsReadOnly);
    if (sourceID == targetID) return;
    auto result = previewMerge(sourceID, targetID);
    // Whether the source is already in the recycle bin is read before applyEdit changes the tree.
    applyEdit(EntryMerger::edits(result, sourceID, targetID, indexes_.recycleBinEntryIDs.contains(sourceID)));
    if (selectedEntryID_ == sourceID) setSelectedEntryID(targetID);
}

// The flag is inverted on its way in: true writes disabled, false writes an explicit enabled.
void DatabaseViewModel::setGroupSearchingEnabled(bool hidden, const Uuid& groupID) {
    applyEdit({EntryEdit::setGroupSearchingEnabled(
        groupID, hidden ? InheritableBoolPayload::disabled : InheritableBoolPayload::enabled)});
}

void DatabaseViewModel::setGroupIcon(std::int64_t iconID, const Uuid& groupID) {
    const KPGroup* target = group(groupID);
    if (!isStandardIcon(iconID) || !target) return;
    // The same number counts as no change only without a custom icon: a group with icon 5 and a
    // custom icon still accepts 5.
    if (target->iconID == iconID && !target->customIconUUID) return;
    applyEdit({EntryEdit::setGroupIcon(groupID, iconID)});
}

void DatabaseViewModel::setEntryIcon(const EntryIconSelection& icon, const Uuid& entryID) {
    const KPEntry* target = entry(entryID);
    if (!target) return;
    if (const auto* custom = std::get_if<EntryIconSelection::Custom>(&icon.value)) {
        const KPMeta* meta = currentMeta();
        // A custom icon must already be in the current meta, so an entry is not pointed at an
        // image the database lacks.
        if (!meta || !meta->customIcons.contains(custom->uuid) || target->customIconUUID == custom->uuid) return;
    } else {
        auto iconID = std::get<EntryIconSelection::Standard>(icon.value).iconID;
        if (!isStandardIcon(iconID) || (target->iconID == iconID && !target->customIconUUID)) return;
    }
    applyEdit({EntryEdit::setEntryIcon(entryID, icon)});
}

void DatabaseViewModel::updateGroup(const Uuid& groupID, GroupDraftPayload payload,
                                    std::optional<GroupAutoTypePayload> autoTypeSettings) {
    // The group editor closes only when this returns: every refusal throws, so the editor
    // keeps the form and says why instead of closing as if it had saved.
    const KPGroup* target = group(groupID);
    if (!target) throw DatabaseDraft::DraftError::groupNotFound(groupID);
    payload.name = std::string(unicode::trimmed(payload.name));
    if (payload.name.empty()) throw DatabaseDraft::DraftError::emptyGroupName(groupID);
    // Another program may have stored a number outside the standard table; handing it back
    // unchanged is no new choice and must not drop the rest of the edit.
    if (!isStandardIcon(payload.iconID) && payload.iconID != target->iconID)
        throw DatabaseDraft::DraftError::invalidIcon(groupID, payload.iconID);
    // Details and auto-type settings share one batch, so a refusal of either leaves the group
    // untouched.
    std::vector<EntryEdit> edits{EntryEdit::updateGroup(groupID, std::move(payload))};
    if (autoTypeSettings) edits.push_back(EntryEdit::setGroupAutoType(groupID, std::move(*autoTypeSettings)));
    applyEdit(edits);
}

}  // namespace tessaly
