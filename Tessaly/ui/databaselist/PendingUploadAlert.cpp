/*
 * Builds the alert value for a pending upload that did not go through, either from the drainer's
 * issue or for a conflict. Both factories fill the same five fields, so whoever shows the alert
 * need not know which of them made it.
 */
#include "Tessaly/ui/databaselist/PendingUploadAlert.hpp"

namespace tessaly {

const char* kindName(PendingUploadAlert::Kind kind) noexcept {
    switch (kind) {
        case PendingUploadAlert::Kind::writeScopeRequired: return "writeScopeRequired";
        case PendingUploadAlert::Kind::notAuthenticated: return "notAuthenticated";
        case PendingUploadAlert::Kind::message: return "message";
        case PendingUploadAlert::Kind::conflict: return "conflict";
    }
    // Reached only by a value outside the enumerators, which then reads as the field's default
    // kind.
    return "message";
}

std::string PendingUploadAlert::identity() const { return databaseId.string() + "-" + kindName(kind); }

PendingUploadAlert PendingUploadAlert::fromIssue(const PendingUploadDrainer::UserIssue& issue) {
    using IssueKind = PendingUploadDrainer::UserIssue::Kind;
    PendingUploadAlert alert;
    alert.databaseId = issue.databaseId;
    // No case here yields Kind::conflict; that kind comes from conflict() alone.
    switch (issue.kind) {
        case IssueKind::writeScopeRequired:
            alert.kind = Kind::writeScopeRequired;
            alert.title = reconnectTitle;
            break;
        case IssueKind::notAuthenticated:
            alert.kind = Kind::notAuthenticated;
            alert.title = reconnectTitle;
            break;
        case IssueKind::message:
            alert.kind = Kind::message;
            alert.title = pushFailedTitle;
            break;
    }
    alert.message = issue.message;
    alert.canMerge = false;
    return alert;
}

PendingUploadAlert PendingUploadAlert::conflict(const Uuid& databaseId, bool isReadOnly) {
    // The braces fill the fields by position, so this order has to follow the declarations in the
    // struct.
    return {databaseId, Kind::conflict, conflictTitle, isReadOnly ? readOnlyConflictMessage : conflictMessage,
            !isReadOnly};
}

}  // namespace tessaly
