/*
 * Applies group edits by rebuilding the path from the root to the affected group and returning the
 * new root with the metadata. Edits that only set fields go through rewritingGroupFields, which
 * changes a copy of the group. Creating, moving and deleting change a parent's list of children
 * instead, after checks made against the current root. Typed fields and unparsed XML can describe
 * the same setting, so edits that set such a field also remove the matching XML element.
 */
#include "Tessaly/editing/DatabaseDraft.hpp"
#include "Tessaly/model/SearchQuery.hpp"

namespace tessaly {

using DraftError = DatabaseDraft::DraftError;

namespace {

// Keeps "not set" apart from an explicit "inherit": an absent value stays absent.
std::optional<KPInheritableBool> flag(const std::optional<InheritableBoolPayload>& value) {
    if (!value) return std::nullopt;
    return toInheritableBool(*value);
}

// Turns a missing group into an error, so callers can use the path without testing it.
std::vector<Uuid> requirePath(const Uuid& id, const KPGroupConstPtr& root) {
    auto path = DatabaseDraft::pathToGroup(id, root);
    if (!path) throw DraftError::groupNotFound(id);
    return std::move(*path);
}

}  // namespace

DatabaseDraft::Change DatabaseDraft::createGroup(const EntryEdit::CreateGroup& edit, const Environment& env) const {
    requireInsideTopLevelGroup(edit.parentGroupID, *currentRoot_);
    auto path = requirePath(edit.parentGroupID, currentRoot_);
    // Trimmed before the comparison below, so " Work " clashes with an existing "Work".
    const std::string name(unicode::trimmed(edit.name));
    auto root = rewriteGroup(currentRoot_, path, [&](const KPGroup& parent) {
        for (const auto& sibling : parent.groups) {
            // Throwing from inside the rewrite abandons the new tree before an identifier or a
            // time has been drawn.
            if (sameGroupName(sibling->name, name)) throw DraftError::duplicateGroupName(edit.parentGroupID, name);
        }
        const Date now = env.now();
        auto group = KPGroup::make(env.newID(), name);
        group->iconID = 48;
        group->isExpanded = true;
        group->creationTime = now;
        group->lastModificationTime = now;
        group->locationChanged = now;
        // The parent is const, so its list is copied and extended. The elements are pointers, so
        // the sibling groups themselves are not duplicated.
        auto groups = parent.groups;
        groups.push_back(std::move(group));
        return copyGroup(parent, std::nullopt, std::move(groups), RecycleBinUUIDOverride::keep(), std::nullopt);
    });
    return {std::move(root), currentMeta_};
}

// Shared frame of the edits that set fields. The callback receives a copy still holding the old
// values, so it can compare before it overwrites, and it runs before this method returns, so
// capturing locals by reference works.
DatabaseDraft::Change DatabaseDraft::rewritingGroupFields(const Uuid& groupID,
                                                          const std::function<void(KPGroup&)>& change) const {
    auto path = requirePath(groupID, currentRoot_);
    auto root = rewriteGroup(currentRoot_, path, [&](const KPGroup& group) {
        auto copy = copyGroup(group, std::nullopt, std::nullopt, RecycleBinUUIDOverride::keep(), std::nullopt);
        change(*copy);
        return copy;
    });
    return {std::move(root), currentMeta_};
}

DatabaseDraft::Change DatabaseDraft::updateGroup(const EntryEdit::UpdateGroup& edit, const Environment& env) const {
    auto path = requirePath(edit.groupID, currentRoot_);
    const std::string name(unicode::trimmed(edit.draft.name));
    if (name.empty()) throw DraftError::emptyGroupName(edit.groupID);
    // The path ends with the group itself, so its parent is second to last: for A, B, C the size
    // is 3 and path[1] is B. A path of one names no parent, and there are no siblings to compare.
    if (path.size() > 1) {
        const Uuid parentID = path[path.size() - 2];
        auto parent = findGroup(parentID, currentRoot_);
        for (const auto& sibling : parent->groups) {
            // Leaving out the group itself lets an edit keep the name, or change it to one that
            // still compares equal.
            if (sibling->id != edit.groupID && sameGroupName(sibling->name, name)) {
                throw DraftError::duplicateGroupName(parentID, name);
            }
        }
    }
    const auto tags = Tags::normalized(edit.draft.tags);
    const Date now = env.now();
    return rewritingGroupFields(edit.groupID, [&](KPGroup& group) {
        group.unknownXML.removeTopLevelElements("Notes");
        // A draft that says nothing about searching leaves the XML element in place, whereas the
        // notes are part of every draft and replace theirs unconditionally.
        if (edit.draft.searchingEnabled) group.unknownXML.removeTopLevelElements("EnableSearching");
        // Must come before iconID is overwritten below. A group with icon 48 and a custom icon
        // keeps the custom one if the draft also says 48, and loses it if the draft says 12.
        if (edit.draft.iconID != group.iconID) {
            group.unknownXML.removeTopLevelElements("CustomIconUUID");
            group.customIconUUID.reset();
        }
        group.name = name;
        group.notes = edit.draft.notes;
        // Once the group has had a notes element it keeps one, even when the notes are emptied.
        group.hasNotesElement = group.hasNotesElement || !edit.draft.notes.empty();
        group.iconID = edit.draft.iconID;
        group.tags = tags;
        group.searchingEnabled = flag(edit.draft.searchingEnabled);
        group.lastModificationTime = now;
    });
}

// The value is required here, so the XML element goes in every case and "inherit" is stored
// explicitly.
DatabaseDraft::Change DatabaseDraft::setGroupSearchingEnabled(const EntryEdit::SetGroupSearchingEnabled& edit,
                                                              const Environment& env) const {
    const Date now = env.now();
    return rewritingGroupFields(edit.groupID, [&](KPGroup& group) {
        group.unknownXML.removeTopLevelElements("EnableSearching");
        group.searchingEnabled = toInheritableBool(edit.value);
        group.lastModificationTime = now;
    });
}

// Unlike updateGroup, this drops the custom icon even when the icon number is unchanged, since
// choosing a standard icon is the whole edit.
DatabaseDraft::Change DatabaseDraft::setGroupIcon(const EntryEdit::SetGroupIcon& edit, const Environment& env) const {
    const Date now = env.now();
    return rewritingGroupFields(edit.groupID, [&](KPGroup& group) {
        group.unknownXML.removeTopLevelElements("CustomIconUUID");
        group.customIconUUID.reset();
        group.iconID = edit.iconID;
        group.lastModificationTime = now;
    });
}

DatabaseDraft::Change DatabaseDraft::setGroupAutoType(const EntryEdit::SetGroupAutoType& edit,
                                                      const Environment& env) const {
    const Date now = env.now();
    return rewritingGroupFields(edit.groupID, [&](KPGroup& group) {
        // An absent setting clears the typed field below but leaves its XML element where it is.
        if (edit.settings.defaultSequence) group.unknownXML.removeTopLevelElements("DefaultAutoTypeSequence");
        if (edit.settings.enabled) group.unknownXML.removeTopLevelElements("EnableAutoType");
        group.defaultAutoTypeSequence = edit.settings.defaultSequence;
        group.autoTypeEnabled = flag(edit.settings.enabled);
        group.lastModificationTime = now;
    });
}

// The protection check comes before the lookup, so a protected group is refused whether or not it
// is to go to the bin.
DatabaseDraft::Change DatabaseDraft::deleteGroup(const EntryEdit::DeleteGroup& edit, const Environment& env) const {
    if (isProtectedGroup(edit.groupID, currentRoot_, currentMeta_)) throw DraftError::protectedGroup(edit.groupID);
    auto location = locateGroup(edit.groupID, currentRoot_);
    if (!location) throw DraftError::groupNotFound(edit.groupID);
    auto root = rewriteGroup(currentRoot_, location->parentPath, removingGroup(location->index));
    if (edit.sendToRecycleBin) return sendingToRecycleBin(root, std::nullopt, location->group, env);

    KPMeta meta = currentMeta_;
    // A group yields a list of deletion records, all with the same time, where deleteEntry adds a
    // single one.
    auto records = deletionRecords(*location->group, env.now());
    meta.deletedObjects.insert(meta.deletedObjects.end(), records.begin(), records.end());
    return {std::move(root), std::move(meta)};
}

DatabaseDraft::Change DatabaseDraft::moveGroup(const EntryEdit::MoveGroup& edit, const Environment& env) const {
    if (isProtectedGroup(edit.groupID, currentRoot_, currentMeta_)) throw DraftError::protectedGroup(edit.groupID);
    auto location = locateGroup(edit.groupID, currentRoot_);
    if (!location) throw DraftError::groupNotFound(edit.groupID);
    // Removing the group would take such a destination out of the tree with it, and there would be
    // nowhere left to append.
    if (groupContains(*location->group, edit.destinationGroupID)) {
        throw DraftError::moveDestinationInsideMovedGroup(edit.groupID, edit.destinationGroupID);
    }
    requireInsideTopLevelGroup(edit.destinationGroupID, *currentRoot_);
    auto destination = requirePath(edit.destinationGroupID, currentRoot_);
    // The destination path was found in the current root but still holds after the removal, since
    // it is made of identifiers and doesn't run through the moved group.
    auto root = rewriteGroup(currentRoot_, location->parentPath, removingGroup(location->index));
    auto moved = copyGroup(*location->group, std::nullopt, std::nullopt, RecycleBinUUIDOverride::keep(), env.now());
    // The name check works on the tree without the moved group, so moving it within the same
    // parent doesn't make it clash with itself.
    root = rewriteGroup(root, destination, appendingGroupCheckingName(std::move(moved)));
    return {std::move(root), currentMeta_};
}

}  // namespace tessaly
