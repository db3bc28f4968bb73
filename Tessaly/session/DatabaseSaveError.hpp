#pragma once

#include <exception>
#include <string>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class DatabaseSaveErrorCode {
    unknown,
    databaseIsReadOnly,
    databaseLocationUnavailable,
    saveContextUnavailable,
    writeScopeRequired,
    notAuthenticated,
    networkUnavailable,
    fileNotFound,
};

// The save failure shown to the user; what() is its user text.
class DatabaseSaveError : public TypedError<DatabaseSaveErrorCode> {
public:
    // unknown takes its message from unknown(); this gives it an empty one.
    explicit DatabaseSaveError(DatabaseSaveErrorCode code);
    static DatabaseSaveError unknown(std::string message);
    // What the user is shown for any failed save or edit.
    static DatabaseSaveError from(const std::exception_ptr& error);

    // unknown's own text; empty for the other cases.
    const std::string& message() const noexcept { return message_; }
    // "unknown:" and the message, else the case name.
    std::string id() const;

    bool operator==(const DatabaseSaveError& other) const noexcept {
        return code() == other.code() && message_ == other.message_;
    }

    static std::string_view caseName(DatabaseSaveErrorCode code) noexcept;

private:
    DatabaseSaveError(DatabaseSaveErrorCode code, std::string text, std::string message);
    std::string message_;
};

}  // namespace tessaly
