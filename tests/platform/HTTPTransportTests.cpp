#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include "Tessaly/platform/net/CurlErrors.hpp"
#include "Tessaly/platform/net/HTTPTransport.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "support/ScriptedHTTPServer.hpp"

using namespace tessaly;

namespace {

testsupport::ScriptedHTTPServer& server() {
    static testsupport::ScriptedHTTPServer shared;
    return shared;
}

std::string text(const Bytes& body) { return std::string(body.begin(), body.end()); }

URLErrorCode failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const URLError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no URLError";
    return URLErrorCode::unknown;
}

HTTPTransport::RedirectPolicy followAll() {
    return [](const HTTPRequest&, const HTTPRequest& proposed, const HTTPResponse&) { return proposed; };
}

}  // namespace

TEST(HTTPTransport, SendsMethodHeadersAndBody) {
    HTTPTransport transport;
    Bytes payload = toBytes("<xml/>");
    HTTPRequest request;
    request.method = "PROPFIND";
    request.url = server().url("/echo");
    request.setValue("Depth", "1");
    request.setValue("depth", "0");  // replaces, whatever the case
    request.body = payload;
    auto response = transport.send(request);
    EXPECT_EQ(response.statusCode, 200);
    auto echoed = text(response.body);
    EXPECT_TRUE(echoed.starts_with("PROPFIND\n/echo\n")) << echoed;
    EXPECT_NE(echoed.find("depth: 0\n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("depth: 1\n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("content-type"), std::string::npos) << "no form label on a plain body: " << echoed;
    EXPECT_TRUE(echoed.ends_with("\n\n<xml/>")) << echoed;
    EXPECT_EQ(response.value("content-length"), std::to_string(response.body.size()));
}

TEST(HTTPTransport, BodyLimitIsCountedAndDeclaredLengthsAreRefusedUnread) {
    HTTPTransport transport;
    HTTPRequest request;
    request.maxResponseBytes = 200000;
    request.url = server().url("/stream?bytes=200000");
    EXPECT_EQ(transport.send(request).body.size(), 200000u);  // exactly the limit passes
    request.url = server().url("/stream?bytes=200001");
    EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::dataLengthExceedsMaximum);
    // The server never sends the declared body: only a refusal on the header ends this quickly.
    request.url = server().url("/declare?bytes=200001");
    EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::dataLengthExceedsMaximum);
    request.method = "HEAD";
    EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::dataLengthExceedsMaximum);
    request.url = server().url("/declare?bytes=99999999999999999999999");
    EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::dataLengthExceedsMaximum);
}

TEST(HTTPTransport, RedirectsReachTheCallerUnlessThePolicyFollows) {
    auto target = server().url("/echo/next").string();
    HTTPRequest request;
    request.method = "PUT";
    Bytes payload = toBytes("body");
    request.body = payload;
    request.setValue("Authorization", "Basic secret");
    request.url = server().url("/redirect?status=307&to=" + target);

    HTTPTransport refusing;
    EXPECT_EQ(refusing.send(request).statusCode, 307);

    std::optional<HTTPRequest> seen;
    HTTPTransport::Options options;
    options.redirectPolicy = [&](const HTTPRequest& original, const HTTPRequest& proposed, const HTTPResponse& answer) {
        seen = proposed;
        EXPECT_EQ(original.url, request.url);
        EXPECT_EQ(answer.statusCode, 307);
        return std::optional<HTTPRequest>(proposed);
    };
    HTTPTransport following(options);
    auto response = following.send(request);
    auto echoed = text(response.body);
    EXPECT_TRUE(echoed.starts_with("PUT\n/echo/next\n")) << "307 keeps the method";
    EXPECT_TRUE(echoed.ends_with("\n\nbody")) << "and the body";
    EXPECT_EQ(echoed.find("authorization"), std::string::npos) << "no credential unless the policy sets it";
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->url.string(), target);
    EXPECT_EQ(response.url.string(), target);
}

TEST(HTTPTransport, RedirectMethodsAndHopLimit) {
    HTTPTransport::Options options;
    options.redirectPolicy = followAll();
    HTTPTransport transport(options);
    struct Case {
        int status;
        const char* method;
        const char* sentMethod;
    };
    for (auto [status, method, sentMethod] : {Case{303, "PUT", "GET"}, Case{301, "POST", "GET"}, Case{302, "PROPFIND", "PROPFIND"},
                                              Case{308, "POST", "POST"}, Case{303, "HEAD", "HEAD"}}) {
        HTTPRequest request;
        request.method = method;
        request.url = server().url("/redirect?status=" + std::to_string(status) + "&to=/echo");
        auto response = transport.send(request);
        if (std::string(sentMethod) == "HEAD") {
            EXPECT_EQ(response.statusCode, 200);
        } else {
            EXPECT_TRUE(text(response.body).starts_with(std::string(sentMethod) + "\n")) << status << method;
        }
    }
    // Every answer is another redirect.
    HTTPRequest selfLoop;
    selfLoop.url = server().url("/redirect?status=302&to=/x");
    int hops = 0;
    HTTPTransport::Options counting;
    counting.redirectPolicy = [&](const HTTPRequest&, const HTTPRequest&, const HTTPResponse&) {
        ++hops;
        HTTPRequest again;
        again.url = server().url("/redirect?status=302&to=/x");
        return std::optional<HTTPRequest>(again);
    };
    HTTPTransport limited(counting);
    EXPECT_EQ(failureOf([&] { limited.send(selfLoop); }), URLErrorCode::httpTooManyRedirects);
    EXPECT_EQ(hops, 17);  // sixteen followed, the seventeenth refused
}

TEST(HTTPTransport, CancellationAndConnectionFailures) {
    HTTPTransport transport;
    HTTPRequest request;
    request.url = server().url("/hold");
    int polls = 0;
    EXPECT_EQ(failureOf([&] { transport.send(request, [&] { return ++polls > 2; }); }), URLErrorCode::cancelled);

    request.url = *URL::parse("http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/");
    EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::cannotConnectToHost);
    request.url = *URL::parse("ftp://127.0.0.1/");
    EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::unsupportedURL);
}

TEST(HTTPTransport, CurlResultsMapToURLErrorNumbers) {
    struct Case {
        CURLcode curl;
        long verify;
        int number;
    };
    for (auto [curl, verify, number] : {
             Case{CURLE_OPERATION_TIMEDOUT, 0, -1001},
             Case{CURLE_COULDNT_RESOLVE_HOST, 0, -1003},
             Case{CURLE_COULDNT_CONNECT, 0, -1004},
             Case{CURLE_GOT_NOTHING, 0, -1005},
             Case{CURLE_SEND_ERROR, 0, -1005},
             Case{CURLE_RECV_ERROR, 0, -1005},
             Case{CURLE_PARTIAL_FILE, 0, -1005},
             Case{CURLE_SSL_CONNECT_ERROR, 0, -1200},
             Case{CURLE_PEER_FAILED_VERIFICATION, 0, -1202},  // a host name mismatch
             Case{CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, -1201},
             Case{CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID, -1204},
             Case{CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, -1203},
             Case{CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, -1203},
             Case{CURLE_ABORTED_BY_CALLBACK, 0, -999},
             Case{CURLE_TOO_MANY_REDIRECTS, 0, -1007},
             Case{CURLE_OUT_OF_MEMORY, 0, -1011},  // the header buffer's growth refused
         }) {
        EXPECT_EQ(static_cast<int>(urlErrorCodeForCurl(curl, verify)), number) << curl << "/" << verify;
    }
    // libcurl's own texts for failures that share a code with a lost connection.
    struct TextCase {
        CURLcode curl;
        const char* text;
        int number;
    };
    for (auto [curl, text, number] : {
             TextCase{CURLE_RECV_ERROR,
                      "OpenSSL SSL_read: OpenSSL/3.0.19: error:0A00045C:SSL routines::tlsv13 alert certificate "
                      "required, errno 0",
                      -1206},
             TextCase{CURLE_SSL_CONNECT_ERROR, "error:0A00045C:SSL routines::tlsv13 alert certificate required", -1206},
             TextCase{CURLE_RECV_ERROR, "Too large response headers: 307957 > 307200", -1011},
             TextCase{CURLE_RECV_ERROR, "Connection reset by peer", -1005},
             TextCase{CURLE_COULDNT_CONNECT, "alert certificate required", -1004},
         }) {
        EXPECT_EQ(static_cast<int>(urlErrorCodeForCurl(curl, 0, text)), number) << curl << "/" << text;
    }
}

// Oversized answer headers are a malformed answer, not a lost connection, whether one line
// is too long or all of them together are.
TEST(HTTPTransport, OversizedResponseHeadersAreABadServerResponse) {
    HTTPTransport transport;
    HTTPRequest request;
    for (const char* shape : {"line", "many"}) {
        request.url = server().url(std::string("/bigheaders?shape=") + shape);
        EXPECT_EQ(failureOf([&] { transport.send(request); }), URLErrorCode::badServerResponse) << shape;
    }
}
