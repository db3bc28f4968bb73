/*
 * Carries the reason for a refused master-key change as a typed code, and passes the code's name
 * to the base as its text. Equality and the hash both read the code alone, so equal errors hash
 * alike, as unordered containers require.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

// A new code also needs a case in rawValue, or its name comes out empty.
enum class RekeyErrorCode {
    sessionUnavailable,
    databaseIsReadOnly,
    saveInProgress,
    unsavedChanges,
    missingKeyComponent,
    pendingUploadsExist,
    conflict,
};

// Why a master-key change was refused or found the file changed. The sheet words each case
// itself, so what() is only the case's name.
class RekeyError : public TypedError<RekeyErrorCode> {
public:
    explicit RekeyError(RekeyErrorCode code) : TypedError(code, std::string(rawValue(code))) {}

    static std::string_view rawValue(RekeyErrorCode code) noexcept {
        switch (code) {
            case RekeyErrorCode::sessionUnavailable: return "sessionUnavailable";
            case RekeyErrorCode::databaseIsReadOnly: return "databaseIsReadOnly";
            case RekeyErrorCode::saveInProgress: return "saveInProgress";
            case RekeyErrorCode::unsavedChanges: return "unsavedChanges";
            case RekeyErrorCode::missingKeyComponent: return "missingKeyComponent";
            case RekeyErrorCode::pendingUploadsExist: return "pendingUploadsExist";
            case RekeyErrorCode::conflict: return "conflict";
        }
        // Reached only by a value without a case; with no default label, compilers can warn about
        // a forgotten enumerator.
        return {};
    }

    bool operator==(const RekeyError& other) const noexcept { return code() == other.code(); }
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::RekeyError> {
    std::size_t operator()(const tessaly::RekeyError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.code()));
    }
};
