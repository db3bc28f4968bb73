/*
 * Checks the HTTP transport by itself against a real Apache server, without the WebDAV client's
 * error mapping, so failures appear as URLError. One test covers which certificate authorities are
 * accepted, the other the limit on a response's declared length.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/net/HTTPTransport.hpp"
#include "Tessaly/platform/net/URLError.hpp"
#include "support/ApacheDAVServer.hpp"

using namespace tessaly;

namespace {

// Builds an authenticated request by hand. The address must parse, since the result of URL::parse
// is dereferenced unchecked.
HTTPRequest propfind(const std::string& address) {
    HTTPRequest request;
    request.method = "PROPFIND";
    request.url = *URL::parse(address);
    request.setValue("Depth", "0");
    std::string credential = std::string(testsupport::ApacheDAVServer::user) + ":" + testsupport::ApacheDAVServer::password;
    auto header = "Basic " + base64Encode(view(credential));
    request.setValue("Authorization", SecureString(header.begin(), header.end()));
    return request;
}

}  // namespace

TEST(TransportAgainstApache, CertificatesOfAnUnknownAuthorityAreRefusedUnlessTrusted) {
    testsupport::ApacheDAVServer apache;
    HTTPTransport system;
    try {
        system.send(propfind(apache.tlsDavAddress()));
        FAIL() << "an unknown authority was trusted";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLErrorCode::serverCertificateHasUnknownRoot) << error.detail();
    }
    // The same server and request as above; the added authority is the one difference, so it alone
    // explains the 207.
    HTTPTransport::Options options;
    options.testCertificateAuthorities = apache.caFile();
    HTTPTransport trusting(options);
    EXPECT_EQ(trusting.send(propfind(apache.tlsDavAddress())).statusCode, 207);
    // The share handle reuses the connection and the TLS session for a second request.
    EXPECT_EQ(trusting.send(propfind(apache.tlsDavAddress())).statusCode, 207);
}

TEST(TransportAgainstApache, DeclaredLengthOfASparseFileStopsAHead) {
    testsupport::ApacheDAVServer apache;
    auto path = apache.put("huge.kdbx", "");
    // truncate grows the empty file without writing data, so the server declares 536870913 bytes
    // while hardly any disk is used.
    ASSERT_EQ(::truncate(path.c_str(), (off_t(512) << 20) + 1), 0);
    HTTPTransport transport;
    HTTPRequest head = propfind(apache.davAddress() + "huge.kdbx");
    // HEAD returns the headers without a body, so the refusal can only come from Content-Length.
    head.method = "HEAD";
    head.removeValue("Depth");
    try {
        transport.send(head);
        FAIL() << "a declared 512 MiB + 1 passed";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLErrorCode::dataLengthExceedsMaximum);
    }
    // One byte less is exactly 512 MiB, 536870912 bytes, and must pass: the limit is inclusive.
    ASSERT_EQ(::truncate(path.c_str(), off_t(512) << 20), 0);
    EXPECT_EQ(transport.send(head).value("Content-Length"), std::to_string(512 << 20));
}
