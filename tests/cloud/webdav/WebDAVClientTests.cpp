/*
 * Covers the WebDAV client from its pure helpers up to real transfers. The first tests call the
 * static functions that map statuses and transport failures to provider errors, build and read
 * messages, and decide on redirects, with no server involved. The later ones send requests through
 * the session transport to Apache and to a scripted server, where the same redirect rules and the
 * size limits act on real answers.
 */
#include <gtest/gtest.h>

#include "Tessaly/cloud/webdav/WebDAVClient.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/ScriptedHTTPServer.hpp"

using namespace tessaly;
using Code = CloudProviderErrorCode;

namespace {

// The address must parse, as the result is dereferenced unchecked. The fixed credential is what
// the redirect test looks for afterwards.
HTTPRequest requestTo(const std::string& address, bool withCredential = true) {
    HTTPRequest request;
    request.url = *URL::parse(address);
    if (withCredential) request.setValue("Authorization", "Basic first");
    return request;
}

}  // namespace

// Pins both the error code, which callers can branch on, and the exact text. A null text leaves
// the wording unchecked, and 207 stands for success, which yields no error at all. The flag says
// whether the request was a PROPFIND; the 405 row sets it and expects the text that doubts the
// server is WebDAV.
TEST(WebDAVClient, StatusMapping) {
    struct Case {
        int status;
        bool afterPropfind;
        Code code;
        const char* text;
    };
    for (auto [status, afterPropfind, code, text] : {
             Case{207, true, Code::unknown, nullptr},
             Case{401, false, Code::notAuthenticated, "Please reconnect this cloud account."},
             Case{403, false, Code::unknown,
                  "The server denied access. Check that this account has permission for this file or folder."},
             Case{410, false, Code::fileNotFound, "The remote database could not be found."},
             Case{405, true, Code::unknown, "This server does not look like a WebDAV server (HTTP 405). Check the server address."},
             Case{501, false, Code::unknown, "The server rejected this request (HTTP 501)."},
             Case{412, false, Code::conflict, "This database changed in the cloud. Reload before saving again."},
             Case{413, false, Code::unknown, "The database is too large for this server (HTTP 413)."},
             Case{423, false, Code::unknown, "The remote database is locked by another client. Try again shortly."},
             Case{503, false, Code::serviceUnavailable, nullptr},
             Case{507, false, Code::unknown, "The server is out of storage space (HTTP 507)."},
             Case{500, false, Code::unknown, "The server reported an error (HTTP 500). Try again shortly."},
             Case{429, false, Code::unknown, "The server returned an unexpected response (HTTP 429)."},
             Case{301, false, Code::unknown, "The server returned an unexpected response (HTTP 301)."},
             Case{600, false, Code::unknown, "The server returned an unexpected response (HTTP 600)."},
         }) {
        auto error = WebDAVClient::errorForStatus(status, afterPropfind);
        if (status == 207) {
            EXPECT_FALSE(error);
            continue;
        }
        ASSERT_TRUE(error) << status;
        EXPECT_EQ(error->code(), code) << status;
        if (text) {
            EXPECT_STREQ(error->what(), text) << status;
        }
    }
    // A bare 412 does not tell which revision the server holds now, so the conflict carries none.
    EXPECT_EQ(*WebDAVClient::errorForStatus(412, false), CloudProviderError::conflict(std::nullopt));
}

// Texts are compared by their beginning. An empty start matches every text, so those rows check
// the code alone.
TEST(WebDAVClient, TransportFailureMapping) {
    struct Case {
        URLErrorCode url;
        Code code;
        const char* start;
    };
    for (auto [url, code, start] : {
             Case{URLErrorCode::timedOut, Code::networkUnavailable, ""},
             Case{URLErrorCode::cannotConnectToHost, Code::networkUnavailable, ""},
             Case{URLErrorCode::networkConnectionLost, Code::networkUnavailable, ""},
             Case{URLErrorCode::serverCertificateHasUnknownRoot, Code::unknown,
                  "Could not establish a secure connection because the server's certificate"},
             Case{URLErrorCode::secureConnectionFailed, Code::unknown, "Could not establish a secure connection. The server's TLS"},
             Case{URLErrorCode::clientCertificateRequired, Code::unknown, "Could not establish a secure connection. The server requires"},
             Case{URLErrorCode::userCancelledAuthentication, Code::notAuthenticated, ""},
             Case{URLErrorCode::badServerResponse, Code::unknown, "The server returned an invalid response."},
         }) {
        auto mapped = WebDAVClient::mapTransportFailure(URLError(url));
        EXPECT_EQ(mapped.code(), code) << static_cast<int>(url);
        EXPECT_TRUE(std::string(mapped.what()).starts_with(start)) << mapped.what();
    }
    auto passed = CloudProviderError::unknown("as it was");
    // An error that is already a provider error must come through unchanged and not be wrapped a
    // second time.
    EXPECT_EQ(WebDAVClient::mapTransportFailure(passed), passed);
    EXPECT_STREQ(WebDAVClient::mapTransportFailure(std::runtime_error("disk on fire")).what(), "disk on fire");
    // A cancellation is not a provider failure: it leaves as it is.
    EXPECT_THROW(WebDAVClient::mappingFailures([]() -> int { throw URLError(URLErrorCode::cancelled); }), URLError);
}

TEST(WebDAVClient, RequestPieces) {
    EXPECT_EQ(WebDAVClient::basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(WebDAVClient::propfindBody().size(), 193u);
    HTTPResponse http;
    http.statusCode = 207;
    // Two spellings of one header name show that lookup ignores case and that the first entry
    // wins: "a" is expected, not "b". The length has a leading plus sign, which is accepted and
    // read as 12.
    http.headers = {{"etag", "\"a\""}, {"ETag", "\"b\""}, {"OC-ETag", "oc"}, {"Content-Length", "+12"}};
    auto response = WebDAVClient::makeResponse(std::move(http));
    EXPECT_EQ(response.eTag, "\"a\"");
    EXPECT_EQ(response.ocETag, "oc");
    EXPECT_FALSE(response.lastModified);
    EXPECT_EQ(response.contentLength, 12);
    // An unusable length counts as absent, not as zero or as an error. The last value has 20
    // digits, more than a signed 64-bit integer can hold, whose maximum has 19.
    for (const char* length : {"", "twelve", "99999999999999999999"}) {
        HTTPResponse odd;
        odd.headers = {{"Content-Length", length}};
        EXPECT_FALSE(WebDAVClient::makeResponse(std::move(odd)).contentLength) << length;
    }
}

// An origin is scheme, host and port. Case in scheme and host does not matter, and 443 is what
// https implies, so the first two targets are the same origin; the other three each differ in one
// part.
TEST(WebDAVClient, RedirectsStayWithinTheFirstOriginAndKeepItsCredential) {
    auto original = requestTo("https://cloud.example/dav/a");
    struct Case {
        const char* target;
        bool followed;
    };
    for (auto [target, followed] : {
             Case{"https://CLOUD.example:443/dav/b", true},
             Case{"HTTPS://cloud.example/other", true},
             Case{"https://evil.example/dav/b", false},
             Case{"http://cloud.example/dav/b", false},
             Case{"https://cloud.example:8443/dav/b", false},
         }) {
        auto proposed = requestTo(target, false);
        // The proposed request arrives with a foreign credential. The followed request must carry
        // the original's instead, so the header has to be replaced and not merely filled in when
        // missing.
        proposed.setValue("Authorization", "Basic planted");
        auto next = WebDAVClient::redirectedRequest(original, proposed);
        EXPECT_EQ(next.has_value(), followed) << target;
        if (next) {
            EXPECT_EQ(*next->value("Authorization"), "Basic first") << target;
        }
    }
    // Here the original has no credential while the proposed request does. The header must be gone
    // afterwards, or a redirect could add a credential that the caller never gave.
    auto anonymous = WebDAVClient::redirectedRequest(requestTo("https://h/a", false), requestTo("https://h/b"));
    ASSERT_TRUE(anonymous);
    EXPECT_FALSE(anonymous->value("Authorization"));
}

// Through Apache: a same-origin redirect is followed with the credential (the DAV folder
// answers 207 only with it); one to another origin comes back as the 3xx itself.
TEST(WebDAVClient, RedirectsAndLimitsAgainstApache) {
    // Statuses come back from the client as plain answers, even 301 and 401; turning them into
    // errors is a separate step. Only the endless redirect and the oversized response throw.
    testsupport::ApacheDAVServer apache;
    WebDAVClient client(WebDAVClient::makeSessionTransport());
    auto propfind = [&](const std::string& path) {
        return client.propfind(*URL::parse(apache.origin() + path), "0", apache.user, apache.password).statusCode;
    };
    EXPECT_EQ(propfind("/moved/"), 207);
    EXPECT_EQ(propfind("/moved307/"), 207);
    EXPECT_EQ(propfind("/away/"), 301);
    try {
        propfind("/loop/x");
        FAIL() << "an endless redirect ended";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error.code(), Code::unknown);
    }
    EXPECT_EQ(client.propfind(*URL::parse(apache.davAddress()), "0", apache.user, "wrong").statusCode, 401);

    // The declared length decides before a byte is read: PROPFIND at 64 MiB, others at 512 MiB.
    auto big = apache.put("big.kdbx", "");
    // 64 MiB + 1 is 67108865 bytes, one more than a PROPFIND may bring. The HEAD must still
    // succeed, as its limit is the higher one.
    ASSERT_EQ(::truncate(big.c_str(), (off_t(64) << 20) + 1), 0);
    auto head = WebDAVClient::makeRequest(*URL::parse(apache.davAddress() + "big.kdbx"), "HEAD", apache.user,
                                          apache.password);
    EXPECT_EQ(client.transport()(head, {}).statusCode, 200);
    ASSERT_EQ(::truncate(big.c_str(), (off_t(512) << 20) + 1), 0);
    // The session transport reports the excess as a provider error with a readable text, where the
    // bare HTTPTransport throws a URLError.
    try {
        client.transport()(head, {});
        FAIL() << "512 MiB + 1 passed";
    } catch (const CloudProviderError& error) {
        EXPECT_STREQ(error.what(),
                     "The server returned an unexpectedly large response. The transfer was stopped to protect memory.");
    }
}

// A PROPFIND answer may stream 64 MiB without declaring it, not a byte more; the limit
// follows the method exactly as written.
TEST(WebDAVClient, CountedLimitByMethod) {
    testsupport::ScriptedHTTPServer server;
    WebDAVClient client(WebDAVClient::makeSessionTransport());
    // 64 * 1024 * 1024 is 67108864, so the two addresses stand exactly on the limit and one byte
    // past it.
    auto exact = server.url("/stream?bytes=67108864");
    auto over = server.url("/stream?bytes=67108865");
    EXPECT_EQ(client.propfind(exact, "1", "u", "p").data.size(), 67108864u);
    EXPECT_THROW(client.propfind(over, "1", "u", "p"), CloudProviderError);
    // In lower case the method does not count as PROPFIND for the limit, so the body that was
    // refused above now arrives whole.
    auto lowerCase = WebDAVClient::makeRequest(over, "propfind", "u", "p");
    EXPECT_EQ(client.transport()(lowerCase, {}).body.size(), 67108865u);
}
