/*
 * Defines the error that cloud operations throw and translates it for the rest of the program. A
 * provider code is mapped to a sync issue code, and that mapping supplies both the default message
 * and the issue handed on for display. Conflict errors can also carry the server's revision, and
 * unknown errors carry their own message. Separate checks sort out the failures that count as
 * being offline.
 */
#include "Tessaly/sync/CloudProviderError.hpp"

#include <algorithm>
#include <array>

#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {

namespace {

using Code = CloudProviderErrorCode;
using IssueCode = CloudSyncIssue::Code;

IssueCode issueCode(Code code) noexcept {
    switch (code) {
        case Code::conflict: return IssueCode::conflict;
        case Code::unknown: return IssueCode::unknown;
        case Code::invalidConfiguration: return IssueCode::invalidConfiguration;
        case Code::authenticationCancelled: return IssueCode::authenticationCancelled;
        case Code::notAuthenticated: return IssueCode::notAuthenticated;
        case Code::networkUnavailable: return IssueCode::networkUnavailable;
        case Code::fileNotFound: return IssueCode::fileNotFound;
        case Code::writeScopeRequired: return IssueCode::writeScopeRequired;
        case Code::rateLimited: return IssueCode::rateLimited;
        case Code::serviceUnavailable: return IssueCode::serviceUnavailable;
        case Code::insufficientSpace: return IssueCode::insufficientSpace;
        case Code::permissionDenied: return IssueCode::permissionDenied;
        case Code::invalidName: return IssueCode::invalidName;
    }
    // Reached only by a value outside the cases above. With no default label, compilers can warn
    // when a new code is left unmapped.
    return IssueCode::unknown;
}

// The transport failures after which the server may well answer again later.
constexpr std::array offlineURLErrors = {
    URLErrorCode::notConnectedToInternet, URLErrorCode::networkConnectionLost,   URLErrorCode::timedOut,
    URLErrorCode::cannotFindHost,         URLErrorCode::cannotConnectToHost,     URLErrorCode::dnsLookupFailed,
    URLErrorCode::internationalRoamingOff, URLErrorCode::callIsActive,           URLErrorCode::dataNotAllowed,
};

}  // namespace

std::string CloudProviderError::text(CloudProviderErrorCode code) {
    return std::string(cloudSyncIssueText(issueCode(code)));
}

CloudProviderError::CloudProviderError(CloudProviderErrorCode code, std::string text,
                                       std::optional<std::string> remoteRev)
    : TypedError(code, std::move(text)), remoteRev_(std::move(remoteRev)) {}

CloudProviderError::CloudProviderError(CloudProviderErrorCode code) : CloudProviderError(code, text(code), {}) {}

CloudProviderError CloudProviderError::conflict(std::optional<std::string> remoteRev) {
    return {Code::conflict, text(Code::conflict), std::move(remoteRev)};
}

CloudProviderError CloudProviderError::unknown(std::string message) { return {Code::unknown, std::move(message), {}}; }

CloudSyncIssue CloudProviderError::cloudSyncIssue() const {
    // The unknown code says nothing by itself, so its message travels along; for the others the
    // code is enough and the text stays empty.
    if (code() == Code::unknown) return {IssueCode::unknown, what()};
    return {issueCode(code()), {}};
}

// Compares only what tells two errors of one code apart: conflicts with revisions "a" and "b"
// differ, while two networkUnavailable errors are equal even if their texts are not.
bool CloudProviderError::operator==(const CloudProviderError& other) const {
    if (code() != other.code()) return false;
    if (code() == Code::conflict) return remoteRev_ == other.remoteRev_;
    // The string_view makes this compare characters; two bare what() pointers would be compared by
    // address.
    if (code() == Code::unknown) return std::string_view(what()) == other.what();
    return true;
}

bool CloudProviderError::isOffline(const std::exception& error) {
    // Other provider codes, rateLimited among them, do not count as offline.
    if (const auto* e = dynamic_cast<const CloudProviderError*>(&error))
        return e->code() == Code::networkUnavailable || e->code() == Code::serviceUnavailable;
    if (const auto* e = dynamic_cast<const URLError*>(&error))
        return std::find(offlineURLErrors.begin(), offlineURLErrors.end(), e->code()) != offlineURLErrors.end();
    return false;
}

bool CloudProviderError::isOffline(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so no error is answered first.
    if (!error) return false;
    try {
        // The held exception can only be examined by throwing and catching it; catching by
        // reference keeps its dynamic type for the casts in the other overload.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isOffline(e);
    } catch (...) {
        return false;
    }
}

}  // namespace tessaly
