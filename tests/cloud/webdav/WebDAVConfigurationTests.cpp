/*
 * Checks how a typed server address becomes the stored one, and what is derived from it. Typed
 * text goes through normalizedServerURL, which yields a canonical URL or throws a coded error; the
 * account id and the display name are then computed from that URL and a user name. The last test
 * covers the JSON in which a credential is kept. Nothing here needs a server.
 */
#include <gtest/gtest.h>

#include "Tessaly/cloud/webdav/WebDAVConfiguration.hpp"
#include "Tessaly/storage/CloudModels.hpp"

using namespace tessaly;

namespace {

std::string normalized(const std::string& text, bool allowHTTP = false) {
    return WebDAVConnectionConfiguration::normalizedServerURL(text, allowHTTP).string();
}

// The returned address is dropped, as only the error code matters. An empty result means the
// address was accepted, and an exception of another type escapes and fails the test.
std::optional<WebDAVURLErrorCode> refusal(const std::string& text, bool allowHTTP = false) {
    try {
        WebDAVConnectionConfiguration::normalizedServerURL(text, allowHTTP);
    } catch (const WebDAVURLError& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace

TEST(WebDAVAddress, Normalisation) {
    struct Case {
        const char* typed;
        bool allowHTTP;
        const char* result;
    };
    // A port is dropped only when it is the default of its own scheme: 80 goes from http but stays
    // on https, and 443 the other way round. Slashes at the end of the path shrink to one, while
    // doubled slashes inside it stay.
    for (auto [typed, allowHTTP, result] : {
             Case{"  HTTPS://Cloud.Example.ORG:443\n", false, "https://cloud.example.org/"},
             Case{"https://h:80/dav", false, "https://h:80/dav/"},
             Case{"http://h:80/dav///", true, "http://h/dav/"},
             Case{"http://h:443", true, "http://h:443/"},
             Case{"https://h/remote.php/dav/files/Al%20Ice", false, "https://h/remote.php/dav/files/Al%20Ice/"},
             Case{"https://h//a//b//", false, "https://h//a//b/"},
             Case{"https://h/a b?x=1#f", false, "https://h/a%20b/?x=1#f"},
             // User information never reaches the address (nor the account id).
             Case{"https://alice:hunter2@h/dav", false, "https://h/dav/"},
         }) {
        EXPECT_EQ(normalized(typed, allowHTTP), result) << typed;
    }
}

TEST(WebDAVAddress, Refusals) {
    struct Case {
        const char* typed;
        bool allowHTTP;
        WebDAVURLErrorCode code;
    };
    // Blank input includes the no-break and em spaces, not just ASCII whitespace. Port 99999 is
    // above the limit of 65535. The ftp and webdav rows pass true to show that allowHTTP admits
    // plain http and no other scheme.
    for (auto [typed, allowHTTP, code] : {
             Case{" \n\t ", false, WebDAVURLErrorCode::empty},
             Case{"\u00a0\u2003", false, WebDAVURLErrorCode::empty},
             Case{"cloud.example.org", false, WebDAVURLErrorCode::malformed},
             Case{"https://h:99999/", false, WebDAVURLErrorCode::malformed},
             Case{"ftp://h/", true, WebDAVURLErrorCode::insecureScheme},
             Case{"webdav://h/", true, WebDAVURLErrorCode::insecureScheme},
             Case{"http://h/", false, WebDAVURLErrorCode::insecureScheme},
             Case{"https:///dav", false, WebDAVURLErrorCode::missingHost},
             Case{"https:/dav", false, WebDAVURLErrorCode::missingHost},
         }) {
        EXPECT_EQ(refusal(typed, allowHTTP), code) << typed;
    }
    EXPECT_FALSE(refusal("http://h/", true));
}

TEST(WebDAVAddress, AccountIdAndDisplayName) {
    auto root = WebDAVConnectionConfiguration::normalizedServerURL("https://h", false);
    auto withPort = WebDAVConnectionConfiguration::normalizedServerURL("https://h:8443/Team%20Files/", false);
    auto id = WebDAVConnectionConfiguration::accountID(root, "alice");
    // Seven characters of "webdav-" and 32 hex digits for 16 bytes make 39.
    EXPECT_EQ(id.size(), 39u);
    EXPECT_TRUE(id.starts_with("webdav-"));
    // SHA-256("https://h/\nalice"), first 16 bytes.
    EXPECT_EQ(id, "webdav-7cc2c3d5804b44f3236b27d156ec2309");
    // User names are compared with their case, so "Alice" and "alice" are separate accounts.
    EXPECT_NE(id, WebDAVConnectionConfiguration::accountID(root, "Alice"));
    EXPECT_NE(id, WebDAVConnectionConfiguration::accountID(withPort, "alice"));
}

TEST(WebDAVAddress, DisplayNameShowsAPortOtherThanTheSchemesDefault) {
    struct Case {
        const char* typed;
        const char* shown;
    };
    // The path is shown percent-decoded and without its final slash. An IPv6 host keeps its
    // brackets only when a port follows, where they separate the address's colons from the port's.
    for (const auto& [typed, shown] : {
             Case{"https://h", "alice@h"},
             Case{"https://h:443/dav/", "alice@h/dav"},
             Case{"http://127.0.0.1:80/dav", "alice@127.0.0.1/dav"},
             Case{"https://h:8443/Team%20Files/", "alice@h:8443/Team Files"},
             Case{"http://127.0.0.1:8080/dav", "alice@127.0.0.1:8080/dav"},
             Case{"http://h:443/", "alice@h:443"},
             Case{"https://h:80/", "alice@h:80"},
             Case{"https://[::1]:8443/dav", "alice@[::1]:8443/dav"},
             Case{"https://[::1]/dav", "alice@::1/dav"},
         }) {
        const auto url = WebDAVConnectionConfiguration::normalizedServerURL(typed, true);
        EXPECT_EQ(WebDAVConnectionConfiguration::displayName(url, "alice"), shown) << typed;
    }
}

TEST(WebDAVCredential, JSONForm) {
    // The password holds a non-ASCII letter and a quotation mark, so the round trip also exercises
    // UTF-8 and JSON escaping.
    WebDAVCredential credential{"https://h/dav/", "alice", "p\u00e4ss\"word"};
    auto bytes = credential.encoded();
    EXPECT_EQ(WebDAVCredential::decoded(bytes), credential);
    // Key order does not matter, and an unknown key is ignored.
    EXPECT_EQ(WebDAVCredential::decoded(view(R"({"password":"p","extra":1,"username":"u","serverURL":"s"})")),
              (WebDAVCredential{"s", "u", "p"}));
    // A missing field, a field of the wrong type, text that is not JSON and a JSON value that is
    // not an object all give the same error type.
    for (const char* bad : {R"({"serverURL":"s","username":"u"})", R"({"serverURL":"s","username":"u","password":5})",
                            "not json", "[]"}) {
        EXPECT_THROW(WebDAVCredential::decoded(view(bad)), JSONDecodingError) << bad;
    }
}
