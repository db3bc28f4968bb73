#pragma once

#include <optional>
#include <set>
#include <string>

#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

// Carries the changes the AutoFill process queued to where the databases really live.
class PendingUploadDrainer {
public:
    // The last failure of a drain that the user may have to act on.
    struct UserIssue {
        // The first two are remedied by reconnecting the cloud account.
        enum class Kind { writeScopeRequired, notAuthenticated, message };
        Uuid databaseId;
        Kind kind = Kind::message;
        std::string message;  // the failure's user text

        bool operator==(const UserIssue&) const = default;
    };

    // What one drain did; a database may appear in several sets.
    struct DrainOutcome {
        std::set<Uuid> drainedDatabaseIDs;
        std::set<Uuid> conflictDatabaseIDs;
        std::set<Uuid> skippedDatabaseIDs;
        std::optional<UserIssue> userIssue;

        bool operator==(const DrainOutcome&) const = default;
    };
};

}  // namespace tessaly
