#pragma once

#include <string>

#include "Tessaly/platform/Error.hpp"

namespace tessaly {

// A transport failure of the HTTP or FTP layer, carrying the URL-loading error number
// that callers (the offline test of the cloud road) recognise. The numbers are the
// platform's URL error codes so that stored diagnostics read the same everywhere.
enum class URLErrorCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    redirectToNonExistentLocation = -1010,
    badServerResponse = -1011,
    userCancelledAuthentication = -1012,
    userAuthenticationRequired = -1013,
    zeroByteResource = -1014,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    internationalRoamingOff = -1018,
    callIsActive = -1019,
    dataNotAllowed = -1020,
    appTransportSecurityRequiresSecureConnection = -1022,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateHasBadDate = -1201,
    serverCertificateUntrusted = -1202,
    serverCertificateHasUnknownRoot = -1203,
    serverCertificateNotYetValid = -1204,
    clientCertificateRejected = -1205,
    clientCertificateRequired = -1206,
    cannotLoadFromNetwork = -2000,
    cannotCreateFile = -3000,
    cannotWriteToFile = -3003,
};

class URLError : public TypedError<URLErrorCode> {
public:
    // The domain every URLError belongs to; other errors with the same numbers are not URL errors.
    static constexpr const char* domain = "NSURLErrorDomain";

    explicit URLError(URLErrorCode code, std::string detail = {});
    int number() const noexcept { return static_cast<int>(code()); }
    const std::string& detail() const noexcept { return detail_; }

    // The default user text of a code ("The request timed out.").
    static std::string defaultText(URLErrorCode code);

private:
    std::string detail_;
};

}  // namespace tessaly
