/*
 * Turns the exception from a failed save into one error type that carries a code and the text to
 * show. from() rethrows the captured exception and picks a code by its type, the public
 * constructor looks up that code's wording in userText(), and an error with no matching code keeps
 * its own text through unknown(). id() tells errors apart by case, or by message when the case is
 * unknown.
 */
#include "Tessaly/session/DatabaseSaveError.hpp"

#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

namespace {

std::string userText(DatabaseSaveErrorCode code) {
    using C = DatabaseSaveErrorCode;
    switch (code) {
        // Has no fixed wording, because the text of an unknown error arrives through unknown()
        // instead.
        case C::unknown: return {};
        case C::databaseIsReadOnly: return SaveError::text(SaveErrorCode::databaseIsReadOnly);
        case C::databaseLocationUnavailable: return SaveError::text(SaveErrorCode::databaseLocationUnavailable);
        case C::saveContextUnavailable: return SaveError::text(SaveErrorCode::saveContextUnavailable);
        case C::writeScopeRequired: return CloudProviderError::text(CloudProviderErrorCode::writeScopeRequired);
        case C::notAuthenticated: return CloudProviderError::text(CloudProviderErrorCode::notAuthenticated);
        case C::networkUnavailable: return CloudProviderError::text(CloudProviderErrorCode::networkUnavailable);
        case C::fileNotFound: return CloudProviderError::text(CloudProviderErrorCode::fileNotFound);
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new code is left out.
    return {};
}

}  // namespace

DatabaseSaveError::DatabaseSaveError(DatabaseSaveErrorCode code) : DatabaseSaveError(code, userText(code), {}) {}

DatabaseSaveError::DatabaseSaveError(DatabaseSaveErrorCode code, std::string text, std::string message)
    : TypedError(code, std::move(text)), message_(std::move(message)) {}

DatabaseSaveError DatabaseSaveError::unknown(std::string message) {
    // Copied first because message is moved from in the next statement; the copy becomes the error
    // text, while message feeds id() and equality.
    std::string text = message;
    return DatabaseSaveError(DatabaseSaveErrorCode::unknown, std::move(text), std::move(message));
}

// error must hold an exception, since rethrowing a null pointer is undefined.
DatabaseSaveError DatabaseSaveError::from(const std::exception_ptr& error) {
    using C = DatabaseSaveErrorCode;
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseSaveError& e) {
        // Already in the final form, so code and message pass through unchanged.
        return e;
    } catch (const SaveError& e) {
        switch (e.code()) {
            case SaveErrorCode::databaseIsReadOnly: return DatabaseSaveError(C::databaseIsReadOnly);
            case SaveErrorCode::databaseLocationUnavailable: return DatabaseSaveError(C::databaseLocationUnavailable);
            case SaveErrorCode::saveContextUnavailable: return DatabaseSaveError(C::saveContextUnavailable);
            default: return unknown(e.what());
        }
    } catch (const CloudProviderError& e) {
        switch (e.code()) {
            case CloudProviderErrorCode::notAuthenticated: return DatabaseSaveError(C::notAuthenticated);
            case CloudProviderErrorCode::networkUnavailable: return DatabaseSaveError(C::networkUnavailable);
            case CloudProviderErrorCode::fileNotFound: return DatabaseSaveError(C::fileNotFound);
            case CloudProviderErrorCode::writeScopeRequired: return DatabaseSaveError(C::writeScopeRequired);
            // Codes outside the four above are dropped but their wording survives, so id() becomes
            // "unknown:" plus that text.
            default: return unknown(e.what());
        }
    } catch (const std::exception& e) {
        return unknown(e.what());
    } catch (...) {
        // A thrown object that is not a std::exception has no what() to read, hence the fixed
        // sentence.
        return unknown("The database could not be saved.");
    }
}

std::string DatabaseSaveError::id() const {
    // The message keeps unknown errors distinct: unknown("disk full") has the id "unknown:disk
    // full".
    if (code() == DatabaseSaveErrorCode::unknown) return "unknown:" + message_;
    return std::string(caseName(code()));
}

std::string_view DatabaseSaveError::caseName(DatabaseSaveErrorCode code) noexcept {
    using C = DatabaseSaveErrorCode;
    switch (code) {
        case C::unknown: return "unknown";
        case C::databaseIsReadOnly: return "databaseIsReadOnly";
        case C::databaseLocationUnavailable: return "databaseLocationUnavailable";
        case C::saveContextUnavailable: return "saveContextUnavailable";
        case C::writeScopeRequired: return "writeScopeRequired";
        case C::notAuthenticated: return "notAuthenticated";
        case C::networkUnavailable: return "networkUnavailable";
        case C::fileNotFound: return "fileNotFound";
    }
    return "unknown";
}

}  // namespace tessaly
