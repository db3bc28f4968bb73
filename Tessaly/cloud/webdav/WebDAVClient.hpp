#pragma once

// The HTTP layer under the WebDAV provider: one shared transport with the body limits and
// the same-origin redirect rule, the PROPFIND request, the answer record, and the mapping of
// statuses and transport failures to CloudProviderError.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Cancellation.hpp"
#include "Tessaly/platform/net/HTTPTransport.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"

namespace tessaly {

class WebDAVClient {
public:
    // Sends one request and yields the answer, whatever its status; throws on transport failure.
    using Transport = std::function<HTTPResponse(const HTTPRequest&, const CancellationToken&)>;

    struct Response {
        int statusCode = 0;
        Bytes data;
        std::optional<std::string> eTag;
        std::optional<std::string> ocETag;
        std::optional<std::string> lastModified;
        std::optional<std::int64_t> contentLength;  // the header's value, not the size of data
    };

    static constexpr std::size_t propfindResponseLimit = std::size_t(64) << 20;
    static constexpr std::size_t responseLimit = std::size_t(512) << 20;
    static constexpr double requestTimeout = 60;

    explicit WebDAVClient(Transport transport) : transport_(std::move(transport)) {}
    const Transport& transport() const { return transport_; }

    // One shared libcurl transport with the limits and the redirect rule; every copy of the
    // returned function uses the same connections. The options' policy is replaced.
    static Transport makeSessionTransport(HTTPTransport::Options options = {});
    // The transport's body: the limit chosen by method, a refused size worded for the user.
    static HTTPResponse performLimitedTransfer(const HTTPTransport& session, HTTPRequest request,
                                               const CancellationToken& cancel);

    // Depth "0" or "1"; every status comes back. Throws CloudProviderError (or a cancellation).
    Response propfind(const URL& url, std::string_view depth, std::string_view username,
                      const SecureString& password, const CancellationToken& cancel = {}) const;

    // The form every WebDAV request shares: 60 seconds, Basic authorisation sent up front.
    static HTTPRequest makeRequest(const URL& url, std::string method, std::string_view username,
                                   const SecureString& password);
    static Response makeResponse(HTTPResponse&& response);
    static const Bytes& propfindBody();
    static SecureString basicAuthorization(std::string_view username, const SecureString& password);

    // None for 2xx. afterPropfind only changes the words for 405 and 501.
    static std::optional<CloudProviderError> errorForStatus(int statusCode, bool afterPropfind);
    static CloudProviderError errorForURLError(const URLError& error);
    // A CloudProviderError passes unchanged, a URL error is worded, anything else becomes
    // unknown with its text.
    static CloudProviderError mapTransportFailure(const std::exception& failure);
    // Runs a transport call, its failures mapped; a cancellation leaves as it is.
    template <class Call>
    static auto mappingFailures(Call&& call) -> decltype(call()) {
        try {
            return call();
        } catch (const CloudProviderError&) {
            throw;
        } catch (const URLError& error) {
            if (error.code() == URLErrorCode::cancelled) throw;
            throw mapTransportFailure(error);
        } catch (const std::exception& error) {
            throw mapTransportFailure(error);
        }
    }

    // The redirect rule: only within the first request's origin, carrying exactly its credential.
    static std::optional<HTTPRequest> redirectedRequest(const HTTPRequest& original, const HTTPRequest& proposed);
    static bool isSameOrigin(const URL& a, const URL& b);

private:
    Transport transport_;
};

}  // namespace tessaly
