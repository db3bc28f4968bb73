#include "Tessaly/session/DatabaseMergeFailure.hpp"

namespace tessaly {

std::string DatabaseMergeFailure::message(DatabaseMergeFailureCode code) {
    switch (code) {
        case DatabaseMergeFailureCode::remoteUnreadable:
            return "The other copy of this database could not be opened. It may use a different master key, or be an "
                   "older KDBX 3.1 file. Reload the database or save your changes as a conflict copy instead.";
        case DatabaseMergeFailureCode::attachmentsDiverged:
            return "The two copies store their attachments differently, so merging them could point an attachment at "
                   "the wrong file. Reload the database or save your changes as a conflict copy instead.";
        case DatabaseMergeFailureCode::sessionUnavailable:
            return "This database is not ready to merge right now. Reload it or save your changes as a conflict copy "
                   "instead.";
    }
    return {};
}

std::string_view DatabaseMergeFailure::rawValue(DatabaseMergeFailureCode code) noexcept {
    switch (code) {
        case DatabaseMergeFailureCode::remoteUnreadable: return "remoteUnreadable";
        case DatabaseMergeFailureCode::attachmentsDiverged: return "attachmentsDiverged";
        case DatabaseMergeFailureCode::sessionUnavailable: return "sessionUnavailable";
    }
    return {};
}

}  // namespace tessaly
