/*
 * Turns WebDAV requests into HTTP transfers, and what comes back into plain records or
 * CloudProviderError values. A call runs through makeRequest, the stored Transport and
 * makeResponse, while mappingFailures wraps the transport call so that its exceptions leave in the
 * provider's terms. The transport built by makeSessionTransport adds the size limits and the
 * redirect rule underneath. Statuses are not judged on the way: a caller gets the Response and
 * passes its status to errorForStatus itself.
 */
#include "Tessaly/cloud/webdav/WebDAVClient.hpp"

#include <algorithm>
#include <memory>

#include "Tessaly/cloud/webdav/Multistatus.hpp"
#include "Tessaly/platform/Base64.hpp"

namespace tessaly {
namespace {

const char* const tooLargeText =
    "The server returned an unexpectedly large response. The transfer was stopped to protect memory.";

}  // namespace

// The returned function holds the session by shared_ptr, so the connections live as long as the
// last copy of it. The redirect policy must be set before options is moved into the session.
WebDAVClient::Transport WebDAVClient::makeSessionTransport(HTTPTransport::Options options) {
    options.redirectPolicy = [](const HTTPRequest& original, const HTTPRequest& proposed, const HTTPResponse&) {
        return redirectedRequest(original, proposed);
    };
    auto session = std::make_shared<HTTPTransport>(std::move(options));
    return [session](const HTTPRequest& request, const CancellationToken& cancel) {
        return performLimitedTransfer(*session, request, cancel);
    };
}

// The request is taken by value, so lowering its limit does not touch the caller's. A PROPFIND may
// bring at most 67108864 bytes and another method 536870912; a request already limited to 1000
// bytes keeps 1000.
HTTPResponse WebDAVClient::performLimitedTransfer(const HTTPTransport& session, HTTPRequest request,
                                                  const CancellationToken& cancel) {
    // A caller's own smaller limit stands.
    request.maxResponseBytes =
        std::min(request.maxResponseBytes, request.method == "PROPFIND" ? propfindResponseLimit : responseLimit);
    try {
        return session.send(request, [&cancel] { return cancel.isCancelled(); });
    } catch (const URLError& error) {
        // Only the size failure is reworded here. The others keep their URLError type, because
        // mappingFailures has to tell a cancellation from the rest by its code.
        if (error.code() == URLErrorCode::dataLengthExceedsMaximum) throw CloudProviderError::unknown(tooLargeText);
        throw;
    }
}

const Bytes& WebDAVClient::propfindBody() {
    static const Bytes body = toBytes(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:propfind xmlns:D=\"DAV:\">\n"
        "  <D:prop>\n"
        "    <D:resourcetype/>\n"
        "    <D:getcontentlength/>\n"
        "    <D:getlastmodified/>\n"
        "    <D:getetag/>\n"
        "  </D:prop>\n"
        "</D:propfind>");
    return body;
}

// Joins name and password with a colon and encodes the pair: "a" and "b" give "Basic YTpi". The
// plain string from base64Encode decodes straight back to the password, so it is wiped by hand,
// while the other buffers use the secure types.
SecureString WebDAVClient::basicAuthorization(std::string_view username, const SecureString& password) {
    SecureBytes pair(username.begin(), username.end());
    pair.push_back(':');
    pair.insert(pair.end(), password.begin(), password.end());
    std::string encoded = base64Encode(pair);
    SecureString header = "Basic ";
    header.append(encoded.begin(), encoded.end());
    wipe(encoded);
    return header;
}

HTTPRequest WebDAVClient::makeRequest(const URL& url, std::string method, std::string_view username,
                                      const SecureString& password) {
    HTTPRequest request;
    request.url = url;
    request.method = std::move(method);
    request.timeout = requestTimeout;
    request.setValue("Authorization", basicAuthorization(username, password));
    return request;
}

WebDAVClient::Response WebDAVClient::propfind(const URL& url, std::string_view depth, std::string_view username,
                                              const SecureString& password, const CancellationToken& cancel) const {
    HTTPRequest request = makeRequest(url, "PROPFIND", username, password);
    request.body = ByteView(propfindBody());
    request.setValue("Depth", SecureString(depth.begin(), depth.end()));
    request.setValue("Content-Type", "application/xml; charset=utf-8");
    return makeResponse(mappingFailures([&] { return transport_(request, cancel); }));
}

// A header the server left out stays nullopt, which differs from one that is present but empty;
// revision in the provider relies on that. For a HEAD the body is empty while contentLength may
// still name the file's size.
WebDAVClient::Response WebDAVClient::makeResponse(HTTPResponse&& response) {
    Response out;
    out.statusCode = response.statusCode;
    out.data = std::move(response.body);
    out.eTag = response.value("ETag");
    out.ocETag = response.value("OC-ETag");
    out.lastModified = response.value("Last-Modified");
    if (auto length = response.value("Content-Length")) out.contentLength = MultistatusDelegate::parseInt64(*length);
    return out;
}

// Known statuses come first, then the rest of the 5xx range, then a catch-all: 507 has its own
// text, 500 gets the general server error, and 302 or 400 end in the last line. The conflict for
// 412 carries no revision, so a caller that wants to report the current one must handle 412 before
// calling this.
std::optional<CloudProviderError> WebDAVClient::errorForStatus(int status, bool afterPropfind) {
    using Code = CloudProviderErrorCode;
    const std::string code = std::to_string(status);
    if (status >= 200 && status <= 299) return std::nullopt;
    switch (status) {
    case 401: return CloudProviderError(Code::notAuthenticated);
    case 403:
        return CloudProviderError::unknown(
            "The server denied access. Check that this account has permission for this file or folder.");
    case 404:
    case 410: return CloudProviderError(Code::fileNotFound);
    case 405:
    case 501:
        if (afterPropfind) {
            return CloudProviderError::unknown("This server does not look like a WebDAV server (HTTP " + code +
                                               "). Check the server address.");
        }
        return CloudProviderError::unknown("The server rejected this request (HTTP " + code + ").");
    case 412: return CloudProviderError::conflict(std::nullopt);
    case 413: return CloudProviderError::unknown("The database is too large for this server (HTTP 413).");
    case 423: return CloudProviderError::unknown("The remote database is locked by another client. Try again shortly.");
    case 502:
    case 503:
    case 504: return CloudProviderError(Code::serviceUnavailable);
    case 507: return CloudProviderError::unknown("The server is out of storage space (HTTP 507).");
    default: break;
    }
    if (status >= 500 && status <= 599) {
        return CloudProviderError::unknown("The server reported an error (HTTP " + code + "). Try again shortly.");
    }
    return CloudProviderError::unknown("The server returned an unexpected response (HTTP " + code + ").");
}

// A cancelled error has no case and would become unknown, so it must be let through before this is
// called, as mappingFailures does.
CloudProviderError WebDAVClient::errorForURLError(const URLError& error) {
    switch (error.code()) {
    case URLErrorCode::clientCertificateRequired:
    case URLErrorCode::clientCertificateRejected:
        return CloudProviderError::unknown(
            "Could not establish a secure connection. The server requires a client certificate, which Calvento does "
            "not support.");
    case URLErrorCode::serverCertificateNotYetValid:
    case URLErrorCode::serverCertificateHasUnknownRoot:
    case URLErrorCode::serverCertificateUntrusted:
    case URLErrorCode::serverCertificateHasBadDate:
        return CloudProviderError::unknown(
            "Could not establish a secure connection because the server's certificate is invalid, expired, or "
            "untrusted.");
    case URLErrorCode::secureConnectionFailed:
        return CloudProviderError::unknown(
            "Could not establish a secure connection. The server's TLS settings are likely outdated or incompatible "
            "with this device. Ask the server operator to enable TLS 1.3, or TLS 1.2 with modern (ECDHE + AES-GCM) "
            "cipher suites.");
    case URLErrorCode::appTransportSecurityRequiresSecureConnection:
        return CloudProviderError::unknown(
            "Could not establish a secure connection. This device requires an https:// server address.");
    case URLErrorCode::timedOut:
    case URLErrorCode::cannotFindHost:
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::networkConnectionLost:
    case URLErrorCode::dnsLookupFailed:
    case URLErrorCode::notConnectedToInternet:
    case URLErrorCode::internationalRoamingOff:
    case URLErrorCode::dataNotAllowed: return CloudProviderError(CloudProviderErrorCode::networkUnavailable);
    case URLErrorCode::userCancelledAuthentication: return CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    default: return CloudProviderError::unknown(error.what());
    }
}

// Works by the object's dynamic type, so it must get the caught exception by reference; a copy
// made as std::exception would lose the type and land in the last line.
CloudProviderError WebDAVClient::mapTransportFailure(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const CloudProviderError*>(&failure)) return *error;
    if (const auto* error = dynamic_cast<const URLError*>(&failure)) return errorForURLError(*error);
    return CloudProviderError::unknown(failure.what());
}

std::optional<HTTPRequest> WebDAVClient::redirectedRequest(const HTTPRequest& original, const HTTPRequest& proposed) {
    // An empty result refuses the redirect. Scheme, host and port must all match, so even a step
    // from http to https on the same host is refused.
    if (!isSameOrigin(original.url, proposed.url)) return std::nullopt;
    HTTPRequest followed = proposed;
    // Removed first, so that when the first request had no credential the followed one has none
    // either.
    followed.removeValue("Authorization");
    if (const auto* credential = original.value("Authorization")) followed.setValue("Authorization", *credential);
    return followed;
}

bool WebDAVClient::isSameOrigin(const URL& a, const URL& b) {
    return a.lowercasedScheme() == b.lowercasedScheme() && a.lowercasedHost() == b.lowercasedHost() &&
           a.effectivePort() == b.effectivePort();
}

}  // namespace tessaly
