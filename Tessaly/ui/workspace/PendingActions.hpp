#pragma once

// Row actions that wait for the user: a deletion waiting for its confirmation, an entry or
// group waiting for its destination, an entry chosen as the source of a merge. They hold
// identifiers and the texts' inputs only; the session resolves the identifiers when the
// action is applied. Every list and window of the workspace creates them and hands them to
// the operations here.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/session/SessionEditing.hpp"
#include "Tessaly/ui/common/Alert.hpp"

namespace tessaly {

// An entry chosen as the source of a merge.
struct PendingMerge {
    Uuid id;

    std::string identity() const { return id.string(); }
    bool operator==(const PendingMerge&) const = default;
};

// An entry or group waiting for the group it is moved into.
struct PendingMove {
    enum class Kind { entry, group };
    Kind kind = Kind::entry;
    Uuid id;

    static PendingMove entry(Uuid id) { return {Kind::entry, id}; }
    static PendingMove group(Uuid id) { return {Kind::group, id}; }

    // "entry-" or "group-" and the upper-case identifier: what a presentation keys on.
    std::string identity() const;
    // The groups the picker offers: the session's destinations for this entry or group.
    std::vector<SessionEditing::MoveDestinationOption> destinations(const SessionEditing& session) const;
    // Moves the item under the destination, then saves without waiting. A refused edit
    // becomes the session's saveError and starts no save; a failed save lands there too.
    void perform(const Uuid& destinationGroupID, SessionEditing& session) const;

    bool operator==(const PendingMove&) const = default;
};

struct PendingEntryDeletion {
    Uuid entryID;
    bool sendToRecycleBin = true;

    // To the recycle bin unless the entry already lies in it.
    static PendingEntryDeletion make(const Uuid& entryID, const SessionEditing& session);
    std::string identity() const;
    bool operator==(const PendingEntryDeletion&) const = default;
};

struct PendingGroupDeletion {
    Uuid groupID;
    std::string groupName;
    std::int64_t entryCount = 0;        // in the group and every group below it
    std::int64_t nestedGroupCount = 0;  // groups at any depth below it
    bool sendToRecycleBin = true;

    // None for a group the session does not know (then no confirmation is shown). Goes to
    // the recycle bin unless it is the bin or lies in it.
    static std::optional<PendingGroupDeletion> make(const Uuid& groupID, const SessionEditing& session);
    static std::string entryCountText(std::int64_t count);
    static std::string nestedGroupCountText(std::int64_t count);
    std::string message() const;
    std::string identity() const;
    bool operator==(const PendingGroupDeletion&) const = default;
};

// A deletion waiting for its confirmation. Two of one item that differ only in
// sendToRecycleBin have different identities, so one replaces the other.
struct PendingDeletion {
    std::variant<PendingEntryDeletion, PendingGroupDeletion> value;

    static PendingDeletion entry(PendingEntryDeletion deletion) { return {std::move(deletion)}; }
    static PendingDeletion group(PendingGroupDeletion deletion) { return {std::move(deletion)}; }
    const PendingEntryDeletion* ifEntry() const { return std::get_if<PendingEntryDeletion>(&value); }
    const PendingGroupDeletion* ifGroup() const { return std::get_if<PendingGroupDeletion>(&value); }
    bool sendToRecycleBin() const;

    std::string identity() const;
    std::string title() const;
    std::string confirmButtonTitle() const;
    std::string message() const;
    // Applies the deletion, then saves without waiting. A refused edit becomes the session's
    // saveError and starts no save; a failed save lands there too.
    void confirm(SessionEditing& session) const;
    // The confirmation: the destructive button confirms, Cancel does nothing. Return does
    // not delete: only a click on the destructive button does.
    ui::Alert alert(const std::shared_ptr<SessionEditing>& session) const;

    bool operator==(const PendingDeletion&) const = default;
};

}  // namespace tessaly
