/*
 * Holds one alert as plain data: the database, the kind of trouble, the texts to show and whether
 * merging is offered. The two static factories pair each kind with its title, and a read-only
 * conflict gets a message of its own because merging is not offered then.
 */
#pragma once

// The alert the list shows after the user pushed one database's queued AutoFill changes.

#include <optional>
#include <string>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/sync/PendingUploadDrainer.hpp"

namespace tessaly {

struct PendingUploadAlert {
    enum class Kind { writeScopeRequired, notAuthenticated, message, conflict };

    Uuid databaseId;
    // Left unset, it agrees with the fallback of kindName.
    Kind kind = Kind::message;
    std::string title;
    std::string message;
    // The factories set this only for a conflict on a database that is not read-only.
    bool canMerge = false;

    // The database id (upper case), a hyphen and the kind's name.
    std::string identity() const;
    // Tells apart two alerts of the same database and kind whose texts differ, which identity()
    // does not.
    bool operator==(const PendingUploadAlert&) const = default;

    static constexpr const char* conflictTitle = "Pending Upload Conflict";
    static constexpr const char* conflictMessage =
        "A change saved through AutoFill couldn\u2019t be saved because this database changed since. Merge unlocks the "
        "database and combines both changes. You can also export or discard the pending upload. Calvento keeps a "
        "backup of a discarded change on this device.";
    static constexpr const char* readOnlyConflictMessage =
        "A change saved through AutoFill couldn\u2019t be saved because this database changed since. Turn off "
        "Read-only for this database to merge both changes, or export or discard the pending upload. Calvento keeps a "
        "backup of a discarded change on this device.";
    static constexpr const char* reconnectTitle = "Reconnect Cloud Account";
    static constexpr const char* pushFailedTitle = "Couldn't Push Pending Changes";

    static PendingUploadAlert fromIssue(const PendingUploadDrainer::UserIssue& issue);
    static PendingUploadAlert conflict(const Uuid& databaseId, bool isReadOnly);
};

const char* kindName(PendingUploadAlert::Kind kind) noexcept;

}  // namespace tessaly
