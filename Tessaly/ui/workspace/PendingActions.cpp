/*
 * Turns row actions that wait for the user into session edits and into the texts that ask about
 * them. The make functions read the session once and keep the answer, above all whether a deletion
 * goes to the recycle bin, so the wording shown and the edit applied later agree. PendingDeletion
 * wraps either kind of deletion and picks wording and edit by the alternative it holds. Moves and
 * confirmed deletions both end in applyThenSave, which treats a refused edit and the save that
 * follows in one place.
 */
#include "Tessaly/ui/workspace/PendingActions.hpp"

#include <exception>

namespace tessaly {

namespace {

// One edit of the session's draft, then the save it calls for. An edit the draft refuses
// is reported like a failed save and nothing is written.
template <class Edit>
void applyThenSave(SessionEditing& session, Edit edit) {
    // Covers the edit alone: an exception from requestSave would pass on to the caller.
    try {
        edit();
    } catch (...) {
        // current_exception gives the refused edit's error only while the handler runs, so it is
        // converted here. Without the return the refused edit would still go on to requestSave.
        session.setSaveError(DatabaseSaveError::from(std::current_exception()));
        return;
    }
    session.requestSave();
}

std::string flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace

std::string PendingMove::identity() const {
    return (kind == Kind::entry ? "entry-" : "group-") + id.string();
}

std::vector<SessionEditing::MoveDestinationOption> PendingMove::destinations(
    const SessionEditing& session) const {
    return kind == Kind::entry ? session.entryMoveDestinations(id) : session.groupMoveDestinations(id);
}

void PendingMove::perform(const Uuid& destinationGroupID, SessionEditing& session) const {
    // Capturing by reference holds because applyThenSave runs the edit before it returns.
    applyThenSave(session, [&] {
        if (kind == Kind::group) {
            session.moveGroup(id, destinationGroupID);
        } else {
            session.moveEntry(id, destinationGroupID);
        }
    });
}

// The flag is settled when the question is asked. If the entry enters or leaves the bin before the
// user confirms, the deletion still asks for what the text announced.
PendingEntryDeletion PendingEntryDeletion::make(const Uuid& entryID, const SessionEditing& session) {
    return {entryID, !session.recycleBinEntryIDs().contains(entryID)};
}

std::string PendingEntryDeletion::identity() const { return entryID.string() + "-" + flagText(sendToRecycleBin); }

std::optional<PendingGroupDeletion> PendingGroupDeletion::make(const Uuid& groupID, const SessionEditing& session) {
    auto summary = session.groupSummary(groupID);
    if (!summary) return std::nullopt;
    // The session's set holds the groups below the bin; the bin itself counts as inside.
    const bool inBin = session.indexes().recycleBinID() == groupID || session.recycleBinGroupIDs().contains(groupID);
    // Filled by position: the two counts have the same type, so swapping them would compile and
    // show wrong numbers.
    return PendingGroupDeletion{groupID, summary->name, summary->entryCount, summary->nestedGroupCount, !inBin};
}

std::string PendingGroupDeletion::entryCountText(std::int64_t count) {
    return count == 1 ? std::string("1 entry") : std::to_string(count) + " entries";
}

std::string PendingGroupDeletion::nestedGroupCountText(std::int64_t count) {
    return count == 1 ? std::string("1 nested group") : std::to_string(count) + " nested groups";
}

// One entry and two nested groups in Work give: "Work" contains 1 entry and 2 nested groups, then
// the sentence for the bin or for immediate removal. A count of 0 takes the plural.
std::string PendingGroupDeletion::message() const {
    const std::string counts = entryCountText(entryCount) + " and " + nestedGroupCountText(nestedGroupCount);
    const std::string tail = sendToRecycleBin
                                 ? ". The group and its contents will be moved to the recycle bin."
                                 : ". The group and its contents will be removed immediately and cannot be "
                                   "restored from Calvento.";
    return "\"" + groupName + "\" contains " + counts + tail;
}

std::string PendingGroupDeletion::identity() const { return groupID.string() + "-" + flagText(sendToRecycleBin); }

// The variant has two alternatives, so a null ifEntry means ifGroup is set. A third alternative
// would make this dereference null.
bool PendingDeletion::sendToRecycleBin() const {
    return ifEntry() ? ifEntry()->sendToRecycleBin : ifGroup()->sendToRecycleBin;
}

std::string PendingDeletion::identity() const {
    return ifEntry() ? "entry-" + ifEntry()->identity() : "group-" + ifGroup()->identity();
}

// Permanence is tested first, so a permanent deletion has the same title for an entry and a group.
std::string PendingDeletion::title() const {
    if (!sendToRecycleBin()) return "Delete Permanently?";
    return ifEntry() ? "Delete Entry?" : "Delete Group?";
}

std::string PendingDeletion::confirmButtonTitle() const {
    return sendToRecycleBin() ? "Delete" : "Delete Permanently";
}

std::string PendingDeletion::message() const {
    if (const auto* group = ifGroup()) return group->message();
    return sendToRecycleBin() ? "The entry will be moved to the recycle bin."
                              : "This entry will be removed immediately and cannot be restored from Calvento.";
}

void PendingDeletion::confirm(SessionEditing& session) const {
    applyThenSave(session, [&] {
        if (const auto* group = ifGroup()) {
            session.deleteGroup(group->groupID, group->sendToRecycleBin);
        } else {
            session.deleteEntry(ifEntry()->entryID, ifEntry()->sendToRecycleBin);
        }
    });
}

ui::Alert PendingDeletion::alert(const std::shared_ptr<SessionEditing>& session) const {
    std::weak_ptr<SessionEditing> weak = session;
    ui::Alert alert;
    alert.id = "deletion-confirmation";
    alert.title = title();
    alert.message = message();
    ui::AlertButton confirmButton;
    confirmButton.title = confirmButtonTitle();
    confirmButton.role = ui::AlertButton::Role::destructive;
    // The action carries its own copy of the deletion, so it can run after this object is gone.
    // The weak pointer keeps an open alert from holding the session alive; once the session is
    // gone, the button does nothing.
    confirmButton.action = [weak, deletion = *this] {
        if (auto s = weak.lock()) deletion.confirm(*s);
    };
    ui::AlertButton cancelButton;
    cancelButton.title = "Cancel";
    cancelButton.role = ui::AlertButton::Role::cancel;
    alert.buttons = {std::move(confirmButton), std::move(cancelButton)};
    return alert;
}

}  // namespace tessaly
