/*
 * Turns a URL-loading error code into the text a user sees and builds the error object that
 * carries both. The constructor picks the text from the code alone, and the caller's detail
 * travels beside it without being mixed in. Codes with no wording of their own fall back to a
 * generic sentence that includes their number.
 */
#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {

std::string URLError::defaultText(URLErrorCode code) {
    switch (code) {
    case URLErrorCode::cancelled: return "cancelled";
    case URLErrorCode::badURL: return "unsupported URL";
    case URLErrorCode::timedOut: return "The request timed out.";
    case URLErrorCode::unsupportedURL: return "unsupported URL";
    case URLErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost: return "The network connection was lost.";
    case URLErrorCode::dnsLookupFailed: return "A server with the specified hostname could not be found.";
    case URLErrorCode::httpTooManyRedirects: return "too many HTTP redirects";
    case URLErrorCode::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case URLErrorCode::badServerResponse: return "The server returned an invalid response.";
    case URLErrorCode::cannotParseResponse: return "cannot parse response";
    case URLErrorCode::dataLengthExceedsMaximum: return "resource exceeds maximum size";
    case URLErrorCode::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    // These four share one text, so only the code tells an expired certificate from an untrusted
    // one.
    case URLErrorCode::serverCertificateHasBadDate:
    case URLErrorCode::serverCertificateUntrusted:
    case URLErrorCode::serverCertificateHasUnknownRoot:
    case URLErrorCode::serverCertificateNotYetValid:
        return "The certificate for this server is invalid.";
    // For example, resourceUnavailable has no case above and ends in "(NSURLErrorDomain error
    // -1008.)".
    default: return "The operation couldn\u2019t be completed. (NSURLErrorDomain error " +
                    std::to_string(static_cast<int>(code)) + ".)";
    }
}

// The base is built before detail_, which works because defaultText is static and needs no
// finished object.
URLError::URLError(URLErrorCode code, std::string detail)
    : TypedError(code, defaultText(code)), detail_(std::move(detail)) {}

}  // namespace tessaly
