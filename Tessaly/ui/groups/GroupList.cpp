/*
 * Decides what one group's list offers and turns row and toolbar requests into session changes or
 * presented states. The content, toolbar and row queries read the session anew on each call, so a
 * view has to ask again after the session changes. A deletion or a move only fills a pending
 * member here, announced through the registrar under that member's name; the change itself is not
 * made in this class. Where a method does change the session, a save follows only if the change
 * did not throw.
 */
#include "Tessaly/ui/groups/GroupList.hpp"

#include "Tessaly/session/DatabaseSaveError.hpp"

namespace tessaly {

// session_ refers into editor_, so editor_ has to stay declared before it in the class: members
// are initialised in declaration order, whatever this list says.
GroupListController::GroupListController(EditorSession session, Uuid groupID)
    : editor_(session), session_(editor_.editing), groupID_(groupID) {}

bool GroupListController::isTopLevelGroup() const {
    const auto top = session_.topLevelGroupID();
    return top && *top == groupID_;
}

// Two independent reasons refuse editing: a database reference marked read-only and a file opened
// as KDBX 3.1. With no opened version known, the read-only flag alone decides.
bool GroupListController::isWritable() const {
    if (session_.databaseReference().isReadOnly) return false;
    const auto& version = session_.openedFormatVersion();
    return !(version && *version == KDBXParser::FileVersion::kdbx3_1());
}

bool GroupListController::isRecycleBin() const {
    const auto& bin = session_.indexes().recycleBinID();
    return bin && *bin == groupID_;
}

bool GroupListController::isInBin(const Uuid& groupID) const { return session_.recycleBinGroupIDs().contains(groupID); }
bool GroupListController::isExcluded(const Uuid& groupID) const {
    return session_.autoFillExcludedGroupIDs().contains(groupID);
}

// A non-empty search text wins over the group, even one that is gone, and the result then carries
// only its kind: title, IDs and placeholder keep their defaults.
GroupListContent GroupListController::content() const {
    GroupListContent content;
    if (!session_.searchText().empty()) {
        content.kind = GroupListContent::Kind::search;
        return content;
    }
    const KPGroup* group = session_.group(groupID_);
    if (!group) {
        content.kind = GroupListContent::Kind::unavailable;
        content.placeholder = ContentUnavailable{"Group Unavailable", "folder.badge.questionmark",
                                                 "This group no longer exists in the current draft.", std::nullopt};
        return content;
    }
    content.kind = GroupListContent::Kind::group;
    content.title = group->name;
    content.showsTagRow = isTopLevelGroup();
    // The session sorts pointers, but only IDs are kept, so the returned content holds nothing
    // that points into the draft.
    std::vector<const KPGroup*> groups;
    for (const auto& child : group->groups) groups.push_back(child.get());
    for (const KPGroup* child : session_.sortedGroups(groups)) content.subgroupIDs.push_back(child->id);
    std::vector<const KPEntry*> entries;
    for (const auto& entry : group->entries) entries.push_back(&entry);
    for (const KPEntry* entry : session_.sortEntries(entries)) content.entryIDs.push_back(entry->id);
    if (content.subgroupIDs.empty() && content.entryIDs.empty())
        content.placeholder = ContentUnavailable{"Empty Group", "folder", "This group has no entries.", std::nullopt};
    return content;
}

GroupListToolbar GroupListController::toolbar() const {
    GroupListToolbar toolbar;
    toolbar.showsAddMenu = isWritable();
    const auto& version = session_.openedFormatVersion();
    toolbar.isFormatReadOnly = version && *version == KDBXParser::FileVersion::kdbx3_1();
    // The same two conditions as in isWritable(), so the indicator shows exactly when the add menu
    // does not.
    toolbar.showsReadOnlyIndicator = session_.databaseReference().isReadOnly || toolbar.isFormatReadOnly;
    toolbar.cloudSyncWarning = session_.cloudSyncBannerText();
    return toolbar;
}

// Refuses the recycle bin and the groups in it. Deletion has its own test below, so a group in the
// bin can lose its edit items and still be removable.
bool GroupListController::canEditGroup(const Uuid& groupID) const {
    if (!isWritable()) return false;
    const auto& bin = session_.indexes().recycleBinID();
    if (bin && *bin == groupID) return false;
    return !isInBin(groupID);
}

bool GroupListController::canDeleteGroup(const Uuid& groupID) const {
    return isWritable() && !session_.isProtectedGroup(groupID);
}

std::string GroupListController::searchVisibilityTitle(const Uuid& groupID) const {
    if (!isExcluded(groupID)) return "Hide from Search & AutoFill";
    if (session_.isSearchExclusionInherited(groupID)) return "Show in Search & AutoFill (Overrides Parent)";
    return "Show in Search & AutoFill";
}

// Menu order is the order of the pushes. In a writable database, an unprotected group inside the
// bin gets one item, Delete Permanently; a protected group that is neither the bin nor in it gets
// edit, icon and search visibility, but no move and no delete.
std::vector<GroupRowAction> GroupListController::groupRowActions(const Uuid& groupID) const {
    using Kind = GroupRowAction::Kind;
    std::vector<GroupRowAction> actions;
    if (canEditGroup(groupID)) {
        actions.push_back({Kind::edit, "Edit Group", "group-row.edit-context", false});
        if (!session_.isProtectedGroup(groupID))
            actions.push_back({Kind::move, "Move to Group", "group-row.move-context", false});
        actions.push_back({Kind::changeIcon, "Change Icon", "group-row.change-icon-context", false});
        actions.push_back(
            {Kind::searchVisibility, searchVisibilityTitle(groupID), "group-row.autofill-exclusion-context", false});
    }
    if (canDeleteGroup(groupID)) {
        const bool inBin = isInBin(groupID);
        actions.push_back({Kind::remove, inBin ? "Delete Permanently" : "Delete",
                           inBin ? "group-row.delete-permanent" : "group-row.delete-context", true});
    }
    return actions;
}

std::optional<GroupRowAction> GroupListController::groupSwipeAction(const Uuid& groupID) const {
    if (!canDeleteGroup(groupID)) return std::nullopt;
    return GroupRowAction{GroupRowAction::Kind::remove, isInBin(groupID) ? "Delete Permanently" : "Delete",
                          "group-row.delete-swipe", true};
}

void GroupListController::perform(GroupRowAction::Kind action, const Uuid& groupID) {
    using Kind = GroupRowAction::Kind;
    switch (action) {
        case Kind::edit: editGroup(groupID); break;
        case Kind::move: setIfChanged(pendingMove_, PendingMove::group(groupID), registrar_, "pendingMove"); break;
        case Kind::changeIcon:
            setIfChanged(pendingIconChange_, PendingIconChange{groupID}, registrar_, "pendingIconChange");
            break;
        case Kind::searchVisibility: toggleSearchVisibility(groupID); break;
        case Kind::remove: requestGroupDeletion(groupID); break;
    }
}

// When make() gives no editor the request ends without a notification. Otherwise ownership goes
// one way: to the host's callback if one is set, leaving activeGroupEditor_ as it was, or into
// activeGroupEditor_, replacing an editor still held there.
void GroupListController::editGroup(const Uuid& groupID) {
    auto editor = GroupEditViewModel::make(session_, groupID);
    if (!editor) return;
    if (onEditGroup) {
        onEditGroup(std::move(editor));
        return;
    }
    activeGroupEditor_ = std::move(editor);
    registrar_.notify("activeGroupEditor");
}

// Leaves activeGroupEditor_ null without notifying: the caller now owns the form, and
// groupEditorClosed() sends the notification.
std::unique_ptr<GroupEditViewModel> GroupListController::takeActiveGroupEditor() {
    return std::move(activeGroupEditor_);
}

void GroupListController::groupEditorClosed() {
    activeGroupEditor_.reset();
    registrar_.notify("activeGroupEditor");
}

void GroupListController::saveInBackground() {
    session_.requestSave();
}

void GroupListController::toggleSearchVisibility(const Uuid& groupID) {
    try {
        session_.setGroupSearchingEnabled(!isExcluded(groupID), groupID);
    } catch (...) {
        // A refused change goes to the session's save error, and returning here keeps the save
        // from running after it.
        session_.setSaveError(DatabaseSaveError::from(std::current_exception()));
        return;
    }
    saveInBackground();
}

void GroupListController::requestGroupDeletion(const Uuid& groupID) {
    auto deletion = PendingGroupDeletion::make(groupID, session_);
    if (!deletion) return;
    setIfChanged(pendingDeletion_, PendingDeletion::group(std::move(*deletion)), registrar_, "pendingDeletion");
}

// The bin test looks at this list's group, where the group rows test the row's own ID. The swipe
// identifier takes precedence, so a swipe in the bin reads Delete Permanently under
// entry-row.delete-swipe.
std::optional<GroupRowAction> GroupListController::entryDeleteAction(bool swipe) const {
    if (!isWritable()) return std::nullopt;
    const bool bin = isRecycleBin();
    std::string identifier = swipe ? "entry-row.delete-swipe" : bin ? "entry-row.delete-permanent" : "entry-row.delete-context";
    return GroupRowAction{GroupRowAction::Kind::remove, bin ? "Delete Permanently" : "Delete", std::move(identifier),
                          true};
}

void GroupListController::requestEntryDeletion(const Uuid& entryID) {
    // The list's own group decides: entries listed directly in the bin go for good.
    setIfChanged(pendingDeletion_, PendingDeletion::entry(PendingEntryDeletion{entryID, !isRecycleBin()}), registrar_,
                 "pendingDeletion");
}

void GroupListController::requestEntryMove(const Uuid& entryID) {
    setIfChanged(pendingMove_, PendingMove::entry(entryID), registrar_, "pendingMove");
}

void GroupListController::requestEntryMerge(const Uuid& entryID) {
    setIfChanged(pendingMerge_, PendingMerge{entryID}, registrar_, "pendingMerge");
}

void GroupListController::lock() { editor_.locking.requestLock(true); }

void GroupListController::startNewGroup() {
    setNewGroupName("");
    setIfChanged(isShowingNewGroupSheet_, true, registrar_, "isShowingNewGroupSheet");
}

// Serves both the user's cancel and a successful submit, so the name and the error are cleared
// with the sheet either way.
void GroupListController::cancelNewGroup() {
    setNewGroupName("");
    dismissGroupCreationError();
    setIfChanged(isShowingNewGroupSheet_, false, registrar_, "isShowingNewGroupSheet");
}

void GroupListController::submitNewGroup(const std::string& name) {
    try {
        session_.createGroup(name, groupID_);
    } catch (const std::exception& error) {
        // Exceptions derived from std::exception are shown in the sheet; others pass on to the
        // caller. The sheet stays open with newGroupName_ untouched, so the user can correct the
        // name and submit again.
        setIfChanged(groupCreationErrorMessage_, std::optional<std::string>(error.what()), registrar_,
                     "groupCreationErrorMessage");
        return;
    }
    cancelNewGroup();
    saveInBackground();
}

void GroupListController::applyIconChange(std::int64_t iconID) {
    // Without a pending group the choice has no target. The pending state is left set on success
    // and on failure alike; clearPendingIconChange() resets it.
    if (!pendingIconChange_) return;
    try {
        session_.setGroupIcon(iconID, pendingIconChange_->groupID);
    } catch (...) {
        session_.setSaveError(DatabaseSaveError::from(std::current_exception()));
        return;
    }
    saveInBackground();
}

}  // namespace tessaly
