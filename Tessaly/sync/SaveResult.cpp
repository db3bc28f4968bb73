/*
 * Turns each save failure code into the sentence a SaveError carries as its message, fixed when
 * the error is constructed.
 */
#include "Tessaly/sync/SaveResult.hpp"

namespace tessaly {

std::string SaveError::text(SaveErrorCode code) {
    switch (code) {
        case SaveErrorCode::databaseIsReadOnly: return "This database is read-only.";
        case SaveErrorCode::databaseLocationUnavailable: return "The database file could not be located.";
        case SaveErrorCode::saveContextUnavailable: return "The database is not ready to save.";
        case SaveErrorCode::rekeyVerificationFailed: return "The new database could not be verified after encryption.";
        case SaveErrorCode::rekeyAppliedRemotely:
            return "The new master key was uploaded, but the local copy could not be updated. "
                   "The cloud file now requires the new master key.";
    }
    // Reached only by a value outside the enumerators above; without a default label, compilers
    // can warn about an unhandled code.
    return {};
}

}  // namespace tessaly
