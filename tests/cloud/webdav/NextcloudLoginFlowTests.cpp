/*
 * Exercises the three calls of the Nextcloud sign-in: initiate asks for a login address and a poll
 * token, poll trades that token for a credential, and userID looks up the account behind a
 * credential. Tests with the scripted HTTP server use the real transport and show the calls
 * working in sequence. Tests with the canned transport give one fixed answer to one call, then
 * inspect the request that was sent. Failures of initiate and poll are compared by their exact
 * message, while userID reports an unusable answer as no id.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tessaly/cloud/webdav/NextcloudLoginFlow.hpp"
#include "support/ScriptedHTTPServer.hpp"

using namespace tessaly;

namespace {

// A transport that answers every request with one canned answer and keeps what was sent.
struct CannedTransport {
    CannedTransport(int status, std::string body) : status(status), body(std::move(body)) {}
    int status;
    std::string body;
    std::vector<HTTPRequest> sent;
    std::vector<std::string> sentBodies;  // the request's body is not owned by it

    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive the flow that uses it.
    WebDAVClient::Transport function() {
        return [this](const HTTPRequest& request, const CancellationToken&) {
            sent.push_back(request);
            // The bytes are copied during the call, since the request only points to them. A
            // request without a body is recorded as an empty string.
            sentBodies.emplace_back(request.body ? std::string(request.body->begin(), request.body->end()) : "");
            HTTPResponse response;
            response.statusCode = status;
            response.body = toBytes(body);
            return response;
        };
    }
};

// Returns the message of the expected error and checks its code on the way. Other exception types
// pass through and fail the test; if nothing is thrown, the returned text matches none of the
// expected messages.
std::string failureText(const std::function<void()>& action) {
    try {
        action();
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error.code(), CloudProviderErrorCode::unknown);
        return error.what();
    }
    return "(no failure)";
}

const std::string notUnderstood = "The server's sign-in response was not understood.";
const std::string unexpectedAddress =
    "The server offered an insecure or unexpected sign-in address. Check that the server is set up for https:// "
    "under the address you entered.";

}  // namespace

TEST(NextcloudLoginFlow, AgainstAScriptedServer) {
    testsupport::ScriptedHTTPServer server({"--dav-url", "HTTP://127.0.0.1:8080//dav"});
    NextcloudLoginFlow flow{WebDAVClient::makeSessionTransport()};
    auto result = flow.initiate(server.url("/pending1/"));
    EXPECT_EQ(result.loginURL, server.url("/pending1/login/v2/flow/abc"));
    EXPECT_EQ(result.pollEndpoint, server.url("/pending1/login/v2/poll"));
    EXPECT_EQ(result.pollToken, "tok+en/1==");

    // The token's "+", "/" and "=" survive the form body: the server grants only the exact token.
    EXPECT_FALSE(flow.poll(result.pollToken, result.pollEndpoint, true));
    auto credential = flow.poll(result.pollToken, result.pollEndpoint, true);
    ASSERT_TRUE(credential);
    // The scheme is lowered and a final slash added, but the double slash inside the path is kept
    // as the server sent it.
    EXPECT_EQ(credential->serverURL.string(), "http://127.0.0.1:8080//dav/");
    EXPECT_EQ(credential->loginName, "alice");
    EXPECT_EQ(credential->appPassword, "app-password-1");
    // The last argument decides whether a plain http server address is accepted: the same kind of
    // answer that passed with true is refused with false.
    EXPECT_EQ(failureText([&] { flow.poll(result.pollToken, result.pollEndpoint, false); }), notUnderstood);

    EXPECT_EQ(failureText([&] { flow.initiate(server.url("/notnextcloud/")); }),
              "This doesn't look like a Nextcloud server. Check the server address.");
    EXPECT_EQ(failureText([&] { flow.initiate(server.url("/malformed/")); }), notUnderstood);
    EXPECT_EQ(failureText([&] { flow.initiate(server.url("/otherorigin/")); }), unexpectedAddress);
    // Here initiate has to succeed, since the error is meant to come from the poll.
    auto failing = flow.initiate(server.url("/error500/"));
    EXPECT_EQ(failureText([&] { flow.poll(failing.pollToken, failing.pollEndpoint, true); }),
              "The server reported an error (HTTP 500). Try again shortly.");
}

// Sign-in answers are small; one past 64 KiB is refused whole, at either step.
TEST(NextcloudLoginFlow, OversizedAnswersAreRefused) {
    testsupport::ScriptedHTTPServer server;
    NextcloudLoginFlow flow{WebDAVClient::makeSessionTransport()};
    const std::string tooLarge =
        "The server returned an unexpectedly large response. The transfer was stopped to protect memory.";
    EXPECT_EQ(failureText([&] { flow.initiate(server.url("/huge/")); }), tooLarge);
    // The first step answers normally here, so the size limit is met only while polling.
    auto result = flow.initiate(server.url("/hugepoll/"));
    EXPECT_EQ(failureText([&] { flow.poll(result.pollToken, result.pollEndpoint, true); }), tooLarge);
}

TEST(NextcloudLoginFlow, InitiateAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string failure;  // empty: success
    };
    const std::string good = R"({"poll":{"token":"t","endpoint":"https://h:443/nc/poll"},"login":"https://H/nc/login"})";
    // The rows with another status carry the good body, so only the status can cause their
    // failure. Missing, empty or wrongly typed members are not understood; a relative address, or
    // one with another scheme, port or host, is reported as unexpected.
    for (const auto& [status, body, failure] : std::vector<Case>{
             {200, good, ""},
             {403, good, "The server refused the sign-in request."},
             {401, good, "The server refused the sign-in request."},
             {502, good, "The server reported an error (HTTP 502). Try again shortly."},
             {201, good, "The server returned an unexpected response (HTTP 201)."},
             {200, R"({"poll":{"token":"","endpoint":"https://h/p"},"login":"https://h/l"})", notUnderstood},
             {200, R"({"poll":{"token":"t","endpoint":"https://h/p"}})", notUnderstood},
             {200, R"({"poll":{"token":7,"endpoint":"https://h/p"},"login":"https://h/l"})", notUnderstood},
             {200, R"({"poll":{"token":"t","endpoint":"/p"},"login":"https://h/l"})", unexpectedAddress},
             {200, R"({"poll":{"token":"t","endpoint":"https://h/p"},"login":"http://h/l"})", unexpectedAddress},
             {200, R"({"poll":{"token":"t","endpoint":"https://h:8443/p"},"login":"https://h/l"})", unexpectedAddress},
             {200, R"({"poll":{"token":"t","endpoint":"https://other/p"},"login":"https://h/l"})", unexpectedAddress},
         }) {
        CannedTransport canned{status, body};
        NextcloudLoginFlow flow{canned.function()};
        auto serverURL = *URL::parse("https://h/nc/");
        if (failure.empty()) {
            auto result = flow.initiate(serverURL);
            // The address is handed on as the server wrote it, with the capital H, although it was
            // compared without regard to case.
            EXPECT_EQ(result.loginURL.string(), "https://H/nc/login");
        } else {
            EXPECT_EQ(failureText([&] { flow.initiate(serverURL); }), failure) << body;
        }
        // One request per call: a failed answer, even a 502, is not tried again.
        ASSERT_EQ(canned.sent.size(), 1u);
        EXPECT_EQ(canned.sent[0].url.string(), "https://h/nc/index.php/login/v2");
        EXPECT_EQ(canned.sent[0].method, "POST");
        EXPECT_EQ(*canned.sent[0].value("User-Agent"), "Calvento");
        // The opening POST has no form body to describe and no credential to send yet.
        EXPECT_FALSE(canned.sent[0].value("Content-Type"));
        EXPECT_FALSE(canned.sent[0].value("Authorization"));
    }
}

TEST(NextcloudLoginFlow, PollAnswers) {
    const auto endpoint = *URL::parse("https://h/poll");
    struct Case {
        int status;
        std::string body;
        std::string failure;
    };
    // The accepted row also shows that an unknown member such as "x" is ignored. An empty login
    // name or password is refused like broken JSON, because a credential without either could not
    // be used.
    for (const auto& [status, body, failure] : std::vector<Case>{
             {200, R"({"server":"HTTPS://Cloud.Example:443","loginName":"al","appPassword":"pw","x":1})", ""},
             {200, R"({"server":"https://h/","loginName":"al","appPassword":""})", notUnderstood},
             {200, R"({"server":"http://h/","loginName":"al","appPassword":"pw"})", notUnderstood},
             {200, R"({"server":"https://h/","loginName":"","appPassword":"pw"})", notUnderstood},
             {200, "{", notUnderstood},
             {401, "", "The server returned an unexpected response (HTTP 401)."},
             {204, "", "The server returned an unexpected response (HTTP 204)."},
             {503, "", "The server reported an error (HTTP 503). Try again shortly."},
         }) {
        CannedTransport canned{status, body};
        NextcloudLoginFlow flow{canned.function()};
        if (failure.empty()) {
            auto credential = flow.poll("a+b/c", endpoint, false);
            ASSERT_TRUE(credential);
            // Scheme and host are lowered, the default port is dropped and the empty path becomes
            // "/".
            EXPECT_EQ(credential->serverURL.string(), "https://cloud.example/");
        } else {
            EXPECT_EQ(failureText([&] { flow.poll("a+b/c", endpoint, false); }), failure) << body;
        }
        ASSERT_EQ(canned.sent.size(), 1u);
        EXPECT_EQ(*canned.sent[0].value("Content-Type"), "application/x-www-form-urlencoded");
        // In a form body a bare "+" means a space, so an unescaped token would reach the server
        // altered.
        EXPECT_EQ(canned.sentBodies[0], "token=a%2Bb%2Fc");
    }
    CannedTransport pending{404, ""};
    // A 404 is how the server says the user has not finished signing in, so it gives no credential
    // and no error.
    EXPECT_FALSE(NextcloudLoginFlow{pending.function()}.poll("t", endpoint, false));
}

TEST(NextcloudLoginFlowUserID, TheOCSAnswerNamesTheUserElseNone) {
    // Login name and user id differ on purpose, so returning the login name in place of the id
    // would be noticed.
    testsupport::ScriptedHTTPServer server({"--login-name", "alice@example.org", "--user-id", "u-4711",
                                            "--app-password", "app-password-1"});
    NextcloudLoginFlow flow{WebDAVClient::makeSessionTransport()};
    auto credential = [&](const std::string& path, const std::string& login, const char* password) {
        return NextcloudLoginFlow::Credential{server.url(path), login, SecureString(password)};
    };
    EXPECT_EQ(flow.userID(credential("/nc/", "alice@example.org", "app-password-1")), "u-4711");
    // A refused login gives no id instead of throwing, unlike the errors of initiate and poll.
    EXPECT_EQ(flow.userID(credential("/nc/", "alice@example.org", "wrong")), std::nullopt) << "401";
    EXPECT_EQ(flow.userID(credential("/nc/", "bob", "app-password-1")), std::nullopt);
    testsupport::ScriptedHTTPServer plain;  // no OCS at all: 404
    EXPECT_EQ(flow.userID({plain.url("/nc/"), "alice", SecureString("x")}), std::nullopt);
}

TEST(NextcloudLoginFlowUserID, AnswersWithoutAUsableIDAreNone) {
    // The bodies run from no JSON at all, through missing levels, to an id that is a number or
    // empty. An array where an object is expected must be handled as well.
    for (const char* body : {"", "[]", R"({"ocs":{}})", R"({"ocs":{"data":{"id":5}}})", R"({"ocs":{"data":{"id":""}}})",
                             R"({"ocs":{"data":[]}})"}) {
        CannedTransport canned(200, body);
        NextcloudLoginFlow flow{canned.function()};
        EXPECT_EQ(flow.userID({*URL::parse("https://cloud.example/nc/"), "alice", SecureString("pw")}), std::nullopt)
            << body;
        ASSERT_EQ(canned.sent.size(), 1u);
        EXPECT_EQ(canned.sent[0].url.string(), "https://cloud.example/nc/ocs/v2.php/cloud/user?format=json");
        // The header must be present before the next line dereferences it.
        ASSERT_TRUE(canned.sent[0].value("OCS-APIRequest"));
        EXPECT_EQ(*canned.sent[0].value("OCS-APIRequest"), SecureString("true"));
    }
}
