#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class DatabaseMergeFailureCode { remoteUnreadable, attachmentsDiverged, sessionUnavailable };

// Why merging the other copy of a conflicted save failed; what() is the alert text.
class DatabaseMergeFailure : public TypedError<DatabaseMergeFailureCode> {
public:
    explicit DatabaseMergeFailure(DatabaseMergeFailureCode code) : TypedError(code, message(code)) {}

    std::string message() const { return what(); }
    std::string_view rawValue() const noexcept { return rawValue(code()); }
    std::string_view id() const noexcept { return rawValue(); }

    static std::string message(DatabaseMergeFailureCode code);
    static std::string_view rawValue(DatabaseMergeFailureCode code) noexcept;

    bool operator==(const DatabaseMergeFailure& other) const noexcept { return code() == other.code(); }
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::DatabaseMergeFailure> {
    std::size_t operator()(const tessaly::DatabaseMergeFailure& f) const noexcept {
        return std::hash<int>{}(static_cast<int>(f.code()));
    }
};
