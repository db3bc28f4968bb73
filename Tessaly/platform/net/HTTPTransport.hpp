#pragma once

// HTTP(S) requests over libcurl. One transport object holds one share handle (connections,
// DNS answers and TLS sessions are reused across requests and threads); it keeps no cookies,
// reads no netrc, speaks only http and https and follows no redirect by itself: each
// redirect is put to the caller's policy, so a credential never travels to another origin
// behind the caller's back.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/net/URL.hpp"

namespace tessaly {

struct HTTPResponse;

// A header field; values may carry a credential, hence the zeroing string.
struct HTTPHeaderField {
    std::string name;
    SecureString value;
};

struct HTTPRequest {
    std::string method = "GET";
    URL url;
    std::vector<HTTPHeaderField> headers;
    // Not owned: the bytes must outlive send().
    std::optional<ByteView> body;
    // Seconds without any byte moving (and for connecting) before the request fails.
    double timeout = 60;
    // A response whose body is longer fails with URLErrorCode::dataLengthExceedsMaximum;
    // a declared length over it fails before any body byte is read.
    std::size_t maxResponseBytes = std::size_t(512) << 20;
    // When set, each answer's body goes here piece by piece instead of into the response
    // (still counted against the limit); `head` holds its status and fields. Returning false
    // stops the transfer with URLErrorCode::cannotWriteToFile.
    using BodySink = std::function<bool(const HTTPResponse& head, ByteView piece)>;
    BodySink bodySink;

    // Replaces every field of that name (letter case ignored).
    void setValue(std::string_view name, SecureString value);
    void removeValue(std::string_view name);
    // The first field of that name (letter case ignored).
    const SecureString* value(std::string_view name) const;
};

struct HTTPResponse {
    int statusCode = 0;
    URL url;  // where the answer came from, after the redirects that were followed
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    Bytes body;

    // The value of the first field of that name (letter case ignored).
    std::optional<std::string> value(std::string_view name) const;
};

class HTTPTransport {
public:
    // Decides about one redirect: the request to send next, or none to hand the 3xx answer
    // itself to the caller. `proposed` is the previous request sent to the resolved Location,
    // with the method the status implies (303, and 301/302 after POST, become GET without
    // body; 307 and 308 keep method and body).
    using RedirectPolicy = std::function<std::optional<HTTPRequest>(
        const HTTPRequest& original, const HTTPRequest& proposed, const HTTPResponse& redirect)>;

    struct Options {
        RedirectPolicy redirectPolicy;  // none: every redirect answer reaches the caller
        int maxRedirects = 16;          // one more fails with URLErrorCode::httpTooManyRedirects
        double resourceTimeout = 300;   // seconds for a whole request, redirects apart
        // Tests only: a PEM file of the certificate authorities to trust instead of the system's.
        std::optional<std::filesystem::path> testCertificateAuthorities;
    };

    HTTPTransport();
    explicit HTTPTransport(Options options);
    ~HTTPTransport();
    HTTPTransport(const HTTPTransport&) = delete;
    HTTPTransport& operator=(const HTTPTransport&) = delete;

    // Sends the request and follows redirects as the policy allows. Every status comes back;
    // only transport failures throw, as URLError (a cancelled request: URLErrorCode::cancelled).
    // isCancelled is polled while the transfer runs, from the calling thread.
    HTTPResponse send(const HTTPRequest& request, const std::function<bool()>& isCancelled = {}) const;

private:
    HTTPResponse sendOnce(const HTTPRequest& request, const std::function<bool()>& isCancelled) const;
    struct Share;
    Options options_;
    std::unique_ptr<Share> share_;
};

// The request to follow a redirect answer with, before any policy: none when the status is
// not a redirect or the Location is missing or unusable.
std::optional<HTTPRequest> proposedRedirect(const HTTPRequest& sent, const HTTPResponse& answer);

}  // namespace tessaly
