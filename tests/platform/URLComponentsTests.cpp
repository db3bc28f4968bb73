#include <gtest/gtest.h>

#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {
namespace {

TEST(URLComponents, TheHostAloneIsTheHostOfTheWholeParse) {
    const char* texts[] = {
        "HTTPS://user@Host.example:8443/a%20b/c?k=v%26w#frag", "https://login.site.example/",
        "https://h.example:80x/", "https://h.example:/", "//host.example/path", "host.example/path",
        "mailto:a@b.example", "https://[::1]:443/", "https://[::1/", "https://[::1]x/",
        "http://user:pw@site.example/", "https://ex%41mple.com/", "https://ex%zzmple.com/",
        "https://a.example/%zz", "https://a.example/?q=%ff", "https://a.example/#%zz",
        "https://a.example/\x01", "https://a.example/\x7f", "https://a.example/\u00e9",
        "https://\u00e9.example/", ":foo", "", "https://", "https:", "1http://x.example/",
        "a:b:c//x", "https://a.example?x=1", "https://a.example#top", "https://a b.example/"};
    for (const char* text : texts) {
        auto whole = URLComponents::parse(text);
        EXPECT_EQ(URLComponents::parseHost(text), whole ? whole->host : std::nullopt) << text;
    }
}

TEST(URLComponents, SplitsAndDecodesTheParts) {
    auto url = URLComponents::parse("HTTPS://user@Host.example:8443/a%20b/c?k=v%26w&flag&e=&p=a+b&=x&&k=2#frag?x=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "HTTPS");
    EXPECT_EQ(url->host, "Host.example");
    EXPECT_EQ(url->path, "/a b/c");
    ASSERT_TRUE(url->queryItems);
    const auto& items = *url->queryItems;
    ASSERT_EQ(items.size(), 7u);
    auto value = [](const URLComponents::QueryItem& item) {
        return item.value ? std::optional<std::string>(std::string(item.value->begin(), item.value->end()))
                          : std::nullopt;
    };
    EXPECT_EQ(items[0].name, "k");
    EXPECT_EQ(value(items[0]), "v&w");
    EXPECT_EQ(items[1].name, "flag");
    EXPECT_EQ(value(items[1]), std::nullopt);
    EXPECT_EQ(value(items[2]), "");
    EXPECT_EQ(value(items[3]), "a+b");
    EXPECT_EQ(items[4].name, "");
    EXPECT_EQ(value(items[4]), "x");
    EXPECT_EQ(items[5].name, "");
    EXPECT_EQ(value(items[5]), std::nullopt);
    EXPECT_EQ(value(items[6]), "2");
}

TEST(URLComponents, ReferencesWithoutSchemeOrAuthority) {
    auto relative = URLComponents::parse("just text");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->scheme);
    EXPECT_FALSE(relative->host);
    EXPECT_EQ(relative->path, "just text");
    EXPECT_FALSE(relative->queryItems);

    auto opaque = URLComponents::parse("mailto:a@b.c?subject=x");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->scheme, "mailto");
    EXPECT_FALSE(opaque->host);
    EXPECT_EQ(opaque->path, "a@b.c");

    EXPECT_EQ(URLComponents::parse("x:///p")->host, "");
}

TEST(URLComponents, UnparseableText) {
    for (const char* text : {"a%zzb", "a%4", "x://h/%ff", "x://h/?k=%C3", "1x://h", "x y://h", "x://h:80a/",
                             "x://[::1/", "x://h/a\nb", "x://h/\x7f"}) {
        EXPECT_FALSE(URLComponents::parse(text)) << text;
    }
    EXPECT_EQ(percentDecoded("%C3%A9t%C3%A9"), "été");
    EXPECT_FALSE(percentDecoded("%"));
    // UTF-8 is checked past runs of eight ASCII bytes too, and at the very end.
    EXPECT_EQ(percentDecoded("abcdefghij%C3%A9"), "abcdefghijé");
    for (const char* text : {"abcdefghij%C3", "abcdefgh%ED%A0%80abcdefgh", "abcdefgh%F4%90%80%80", "abcdefghabcdefgh%C0%AF"}) {
        EXPECT_FALSE(percentDecoded(text)) << text;
    }
    // Into a buffer that held something longer.
    std::string reused = "a longer text than the result";
    ASSERT_TRUE(percentDecode("a%20b", reused));
    EXPECT_EQ(reused, "a b");
    EXPECT_FALSE(percentDecode("a%2", reused));
}

}  // namespace
}  // namespace tessaly
