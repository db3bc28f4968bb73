#include <gtest/gtest.h>

#include "Tessaly/platform/net/URL.hpp"

using namespace tessaly;

TEST(URL, KeepsEveryComponentEncoded) {
    auto url = URL::parse("HTTPS://me:p%40ss@Host.Example:8443/a%2Fb/c%20d?x=1%26y#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "HTTPS");
    EXPECT_EQ(url->user, "me");
    EXPECT_EQ(url->password, "p%40ss");
    EXPECT_EQ(url->host, "Host.Example");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a%2Fb/c%20d");
    EXPECT_EQ(url->query, "x=1%26y");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->decodedPath(), "/a/b/c d");
    EXPECT_EQ(url->lowercasedScheme(), "https");
    EXPECT_EQ(url->lowercasedHost(), "host.example");
    EXPECT_EQ(url->string(), "HTTPS://me:p%40ss@Host.Example:8443/a%2Fb/c%20d?x=1%26y#frag");
}

TEST(URL, EncodesWhatAURLMayNotHoldInsteadOfRefusing) {
    struct Case {
        const char* text;
        const char* written;
    };
    for (auto [text, written] : {
             Case{"https://h/a b/ü?q=a b", "https://h/a%20b/%C3%BC?q=a%20b"},
             Case{"https://h/100%/x%zz", "https://h/100%25/x%25zz"},
             Case{"https://us er:p@ss@h/", "https://us%20er:p%40ss@h/"},  // the last "@" ends the user part
             Case{"https://[::1]:8080/x", "https://[::1]:8080/x"},
             Case{"https://h:/x", "https://h/x"},
             Case{"relative/path", "relative/path"},
             Case{"", ""},
         }) {
        auto url = URL::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->string(), written) << text;
    }
}

TEST(URL, RefusesMalformedSchemePortOrLiteral) {
    for (const char* text : {"1http://h/", "https://h:99999/", "https://h:8o/", "https://[::1/", "https://[]/", "ht tp://h"}) {
        EXPECT_FALSE(URL::parse(text)) << text;
    }
}

TEST(URL, AuthorityWithoutHostAndHostWithoutScheme) {
    auto empty = URL::parse("https:///path");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->host, "");
    auto bare = URL::parse("example.com/dav");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->scheme);
    EXPECT_FALSE(bare->host);
    EXPECT_EQ(URL::parse("https://h")->effectivePort(), 443);
    EXPECT_EQ(URL::parse("http://h")->effectivePort(), 80);
    EXPECT_EQ(URL::parse("//h")->effectivePort(), 80);
    EXPECT_EQ(URL::parse("https://h:80")->effectivePort(), 80);
}

// The examples of RFC 3986 section 5.4.
TEST(URL, ResolvesReferencesAsTheRFCExamplesDo) {
    auto base = URL::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    struct Case {
        const char* reference;
        const char* result;
    };
    for (auto [reference, result] : {
             Case{"g:h", "g:h"},           Case{"g", "http://a/b/c/g"},
             Case{"./g", "http://a/b/c/g"}, Case{"g/", "http://a/b/c/g/"},
             Case{"/g", "http://a/g"},     Case{"//g", "http://g"},
             Case{"?y", "http://a/b/c/d;p?y"}, Case{"g?y", "http://a/b/c/g?y"},
             Case{"#s", "http://a/b/c/d;p?q#s"}, Case{"g#s", "http://a/b/c/g#s"},
             Case{";x", "http://a/b/c/;x"}, Case{"", "http://a/b/c/d;p?q"},
             Case{".", "http://a/b/c/"},   Case{"./", "http://a/b/c/"},
             Case{"..", "http://a/b/"},    Case{"../g", "http://a/b/g"},
             Case{"../..", "http://a/"},   Case{"../../g", "http://a/g"},
             Case{"../../../g", "http://a/g"}, Case{"/./g", "http://a/g"},
             Case{"/../g", "http://a/g"},  Case{"g.", "http://a/b/c/g."},
             Case{"..g", "http://a/b/c/..g"}, Case{"./../g", "http://a/b/g"},
             Case{"g/./h", "http://a/b/c/g/h"}, Case{"g/../h", "http://a/b/c/h"},
             Case{"g;x=1/../y", "http://a/b/c/y"}, Case{"g?y/./x", "http://a/b/c/g?y/./x"},
         }) {
        auto resolved = base->resolving(std::string_view(reference));
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->string(), result) << reference;
    }
    // A base with a port and a sub-folder keeps both for a relative reference.
    EXPECT_EQ(URL::parse("https://h:8443/nc/")->resolving(std::string_view("index.php/login/v2"))->string(),
              "https://h:8443/nc/index.php/login/v2");
    EXPECT_FALSE(URL::parse("relative/")->resolving(std::string_view("x")));
}

TEST(URL, PercentAndFormEncoding) {
    EXPECT_EQ(percentEncoded("a b/c#1%.kdbx", URLCharacters::pathSegment), "a%20b%2Fc%231%25.kdbx");
    EXPECT_EQ(percentEncoded("a b/c", URLCharacters::path), "a%20b/c");
    EXPECT_EQ(formURLEncoded("a+b/c= d~"), "a%2Bb%2Fc%3D+d%7E");
}
