/*
 * Feeds hand-written PROPFIND answers to MultistatusDelegate::parse and compares the resources it
 * returns, or the error it throws. Small builders wrap an href and property blocks into a response
 * and the responses into a whole document, so each test spells out only the part it is about. The
 * tests cover paths relative to the requested URL, which property blocks count, how text is put
 * together, which entries are dropped, and the limits on depth and number. The date, number and
 * slash helpers are also called directly.
 */
#include <gtest/gtest.h>

#include "Tessaly/cloud/webdav/Multistatus.hpp"

using namespace tessaly;

namespace {

// The href goes in without escaping, which lets a test place entities, CDATA or comments inside
// it.
std::string response(const std::string& href, const std::string& propstats) {
    return "<D:response><D:href>" + href + "</D:href>" + propstats + "</D:response>";
}

std::string propstat(const std::string& props, const std::string& status = "HTTP/1.1 200 OK") {
    return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status + "</D:status></D:propstat>";
}

// Binds D to the DAV namespace and x to a foreign one for the whole document, so fragments can use
// both prefixes without declaring them.
std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:x=\"urn:x\">" + responses +
           "</D:multistatus>";
}

// The URL must be valid, since the parsed result is dereferenced unchecked. With includeSelf
// false, the entry for the requested URL itself is left out.
std::vector<WebDAVResource> parse(const std::string& body, const std::string& url, bool includeSelf) {
    return MultistatusDelegate::parse(view(body), *URL::parse(url), includeSelf);
}

const std::string folder = "<D:resourcetype><D:collection/></D:resourcetype>";
const std::string file = "<D:resourcetype/>";

}  // namespace

TEST(Multistatus, ListingAFolder) {
    auto body = multistatus(
        response("/vaults/team/", propstat(folder)) +
        response("/vaults/team/db.kdbx",
                 propstat(file + "<D:getetag> \"abc\" </D:getetag><D:getcontentlength>\n 1234\n</D:getcontentlength>"
                          "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>")) +
        response("/vaults/team/Sub/", propstat(folder)) +
        response("https://cloud.example/vaults/team/My%20Vault.kdbx", propstat(file)) +
        response("/elsewhere/x.kdbx", propstat(file)));
    // The folder's own entry must be recognised whether or not the request ended in a slash, so
    // five responses give four resources either way.
    for (const char* requested : {"https://cloud.example/vaults/team/", "https://cloud.example/vaults/team"}) {
        auto resources = parse(body, requested, false);
        ASSERT_EQ(resources.size(), 4u) << requested;
        // The path is relative to the requested folder. White space around the ETag and the length
        // is trimmed, but the ETag's quotes belong to its value and stay.
        EXPECT_EQ(resources[0], (WebDAVResource{"/db.kdbx", "db.kdbx", false, "\"abc\"",
                                                Date::fromUnixSeconds(784111777), 1234, {}}));
        EXPECT_EQ(resources[1], (WebDAVResource{"/Sub/", "Sub", true, {}, {}, {}, {}}));
        // An absolute href is reduced to its path like the others, and %20 is decoded in both path
        // and name.
        EXPECT_EQ(resources[2].path, "/My Vault.kdbx");
        EXPECT_EQ(resources[2].name, "My Vault.kdbx");
        // An href outside the requested folder keeps its full path instead of a relative one.
        EXPECT_EQ(resources[3].path, "/elsewhere/x.kdbx");
        EXPECT_EQ(resources[3].name, "x.kdbx");
    }
}

TEST(Multistatus, TheRequestedResourceItself) {
    auto body = multistatus(response("/vaults/team/db.kdbx", propstat(file + "<D:getetag>W/\"x\"</D:getetag>")));
    auto resources = parse(body, "https://h/vaults/team/db.kdbx", true);
    ASSERT_EQ(resources.size(), 1u);
    // The requested resource has the path "/" while its name still comes from the last segment of
    // its URL; the server root has no segment, hence the empty name below.
    EXPECT_EQ(resources[0], (WebDAVResource{"/", "db.kdbx", false, "W/\"x\"", {}, {}, {}}));
    EXPECT_TRUE(parse(body, "https://h/vaults/team/db.kdbx", false).empty());
    auto root = parse(multistatus(response("/", propstat(folder))), "https://h/", true);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, "");
    EXPECT_TRUE(root[0].isFolder);
}

// The file id Nextcloud and ownCloud report, in their namespace only and from a successful
// block only: Apache answers an unknown property with 404.
TEST(Multistatus, FileIdsOfServersThatKeepThem) {
    const std::string oc = "xmlns:oc=\"http://owncloud.org/ns\"";
    auto body = multistatus(
        response("/d/a", propstat(file + "<oc:fileid " + oc + ">\n 4711 </oc:fileid>")) +
        response("/d/b", propstat(file) + propstat("<oc:fileid " + oc + "/>", "HTTP/1.1 404 Not Found")) +
        response("/d/c", propstat(file + "<x:fileid>12</x:fileid>")) +
        response("/d/d", propstat(file + "<oc:fileid " + oc + "></oc:fileid>")));
    auto resources = parse(body, "https://h/d/", false);
    ASSERT_EQ(resources.size(), 4u);
    EXPECT_EQ(resources[0].fileId, "4711");
    // In order: an id in a 404 block, one in a foreign namespace, and an empty one. All three
    // count as no id, not as an empty string.
    for (std::size_t i = 1; i < resources.size(); ++i) EXPECT_EQ(resources[i].fileId, std::nullopt) << resources[i].name;
}

TEST(Multistatus, PropertyBlocksCountOnlyWhenSuccessful) {
    auto body = multistatus(
        response("/d/a/", propstat(folder + "<D:getetag>\"e\"</D:getetag>") +
                              propstat("<D:getcontentlength>5</D:getcontentlength>", "HTTP/1.1 404 Not Found")) +
        // A later empty resourcetype makes it a file; collection counts under any open resourcetype.
        response("/d/b", propstat(folder) + propstat(file)) +
        response("/d/c", propstat("<D:resourcetype><x:wrap><D:collection/></x:wrap></D:resourcetype>")) +
        response("/d/d", propstat(folder, "200")) +  // no protocol version: not a success
        response("/d/e", propstat(folder, "HTTP/1.1   201   Created")) +
        response("/d/f", propstat("<D:getcontentlength>99999999999999999999</D:getcontentlength>"
                                  "<D:getlastmodified>1994-11-06T08:49:37Z</D:getlastmodified>")));
    auto resources = parse(body, "https://h/d/", false);
    // Unusable properties never drop the entry itself: each of the six responses is still listed.
    ASSERT_EQ(resources.size(), 6u);
    EXPECT_TRUE(resources[0].isFolder);
    EXPECT_EQ(resources[0].eTag, "\"e\"");
    // The length stood in the 404 block and is ignored, while the ETag from the successful block
    // of the same response is kept.
    EXPECT_FALSE(resources[0].contentLength);
    EXPECT_FALSE(resources[1].isFolder);
    EXPECT_TRUE(resources[2].isFolder);
    EXPECT_FALSE(resources[3].isFolder);
    EXPECT_TRUE(resources[4].isFolder);
    // Twenty nines exceed the 64-bit maximum of 9223372036854775807, and the date is not in the
    // HTTP form; both fields stay empty instead of failing the listing.
    EXPECT_FALSE(resources[5].contentLength);
    EXPECT_FALSE(resources[5].lastModified);
}

TEST(Multistatus, ForeignNamespacesAndUnusableEntries) {
    auto body = multistatus(
        "<D:response><x:href>/d/foreign</x:href><D:href>/d/real.kdbx</D:href></D:response>"
        "<D:response><x:wrap><D:href>/d/nested</D:href></x:wrap></D:response>"
        "<D:response><D:href></D:href></D:response>"
        "<D:response><D:href>/d/a?query=1</D:href></D:response>"
        "<response xmlns=\"urn:other\"><href>/d/other</href></response>");
    auto resources = parse(body, "https://h/d/", false);
    // Two of five responses survive. The foreign href is passed over for the DAV one beside it,
    // and the query is cut from "/d/a?query=1". An href that is nested or empty gives nothing, nor
    // does a response in another namespace.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].path, "/real.kdbx");
    EXPECT_EQ(resources[1].path, "/a");
    // An href with a malformed escape is kept as written.
    auto kept = parse(multistatus(response("/d/100%", propstat(file))), "https://h/d/", false);
    // The "%" has no two hex digits after it, so the name cannot be decoded, yet the file must
    // still appear.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "100%");
}

TEST(Multistatus, TextsInPieces) {
    // Entities, character references, CDATA and comments cut a text into pieces; a child
    // element starts it anew; Unicode white space around it goes.
    auto body = multistatus(
        response("/d/a&amp;b%20c<!-- x -->.kdbx",
                 propstat(file + "<D:getetag>&#x20;&quot;e<![CDATA[1]]>&quot;\u00a0</D:getetag>"
                                 "<D:getcontentlength>1<x:skip>2</x:skip>34</D:getcontentlength>"
                                 "<D:getlastmodified>\u3000Sun, 06 Nov 1994 <!-- -->08:49:37 GMT\n</D:getlastmodified>")) +
        response("<![CDATA[/d/]]>&#x41;\n", propstat(folder)));
    auto resources = parse(body, "https://h/d/", false);
    ASSERT_EQ(resources.size(), 2u);
    // The href is joined to "/d/a&b%20c.kdbx" before %20 is decoded. The length is 34, not 134 or
    // 1234, because the child element discards the "1" before it and its own "2" does not count.
    EXPECT_EQ(resources[0], (WebDAVResource{"/a&b c.kdbx", "a&b c.kdbx", false, "\"e1\"", Date::fromUnixSeconds(784111777), 34, {}}));
    // A collection whose href has no trailing slash gets none added to its path.
    EXPECT_EQ(resources[1], (WebDAVResource{"/A", "A", true, {}, {}, {}, {}}));
}

TEST(Multistatus, RefusesWhatIsNotAPlainMultistatus) {
    // No responses is a valid, empty listing, whereas the bodies below must throw, so a caller can
    // tell an empty folder from a broken answer.
    EXPECT_TRUE(parse(multistatus(""), "https://h/", false).empty());
    for (const char* body : {
             "not xml",
             "<D:multistatus xmlns:D=\"DAV:\">",
             "",
             "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaa\">]><m>&a;</m>",
             "<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"file:///etc/passwd\"><m/>",
         }) {
        EXPECT_THROW(parse(body, "https://h/", false), WebDAVPropfindParseError) << body;
    }
}

TEST(Multistatus, HTTPDatesAndNumbers) {
    // Second 60 is accepted for leap seconds and runs over into the next minute, here midnight of
    // 1 March 2024.
    EXPECT_EQ(MultistatusDelegate::parseHTTPDate("Thu, 29 Feb 2024 23:59:60 GMT"), Date::fromUnixSeconds(1709251200));
    // Only the fixed-length form ending in GMT passes. The two older HTTP date forms, a one-digit
    // day, an unknown weekday, 29 February outside a leap year and hour 24 give no date.
    for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "Sun, 6 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
                             "Thu, 29 Feb 2023 10:00:00 GMT", "Sun, 06 Nov 1994 24:00:00 GMT"}) {
        EXPECT_FALSE(MultistatusDelegate::parseHTTPDate(text)) << text;
    }
    EXPECT_EQ(MultistatusDelegate::parseInt64("+12"), 12);
    // The lowest 64-bit value must parse although its magnitude is one more than the highest
    // value; the same digits without the minus sign overflow and are refused below.
    EXPECT_EQ(MultistatusDelegate::parseInt64("-9223372036854775808"), INT64_MIN);
    for (const char* text : {"", "+", "12a", " 1", "9223372036854775808", "0x10"}) {
        EXPECT_FALSE(MultistatusDelegate::parseInt64(text)) << text;
    }
    EXPECT_EQ(WebDAVPath::appendingTrailingSlash(""), "/");
    EXPECT_EQ(WebDAVPath::appendingTrailingSlash("/a"), "/a/");
    EXPECT_EQ(WebDAVPath::trimmingTrailingSlashes("/a//"), "/a");
    // Trimming stops at the root, so "/" is not turned into an empty path.
    EXPECT_EQ(WebDAVPath::trimmingTrailingSlashes("/"), "/");
    EXPECT_EQ(WebDAVPath::trimmingTrailingSlashes(""), "");
}

// Names that step out of the listed folder or carry a NUL would become ids that reach
// elsewhere; they are left out, whatever their spelling.
TEST(Multistatus, NamesLeadingOutOfTheFolderAreLeftOut) {
    auto body = multistatus(
        response("/d/..", propstat(folder)) + response("/d/../", propstat(folder)) +
        response("/d/%2e%2e/", propstat(folder)) + response("/d/%2E%2E", propstat(folder)) +
        response("/d/sub/../../etc/x.kdbx", propstat(file)) + response("/d/.", propstat(folder)) +
        response("/d/evil%00.kdbx", propstat(file)) + response("https://h/d/%2e%2e/up.kdbx", propstat(file)) +
        response("/d/..db.kdbx", propstat(file)) + response("/d/ok.kdbx", propstat(file)));
    auto resources = parse(body, "https://h/d/", false);
    // Eight of ten entries go. Segments are judged after decoding, so "%2e%2e" counts as "..",
    // while "..db.kdbx" merely begins with two dots and stays.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].name, "..db.kdbx");
    EXPECT_EQ(resources[1].name, "ok.kdbx");
}

// A body within the transport's size limit can still nest or repeat without end; past the
// limits the reader stops with a clear error instead of holding it all.
TEST(Multistatus, DeepNestingAndEndlessListingsAreRefused) {
    // Turns the outcome into text, so one comparison checks both that parsing stopped and which
    // limit stopped it. An exception of another type escapes and fails the test.
    auto failure = [](const std::string& body) {
        try {
            parse(body, "https://h/d/", false);
        } catch (const WebDAVPropfindParseError& error) {
            return std::string(error.what());
        }
        return std::string("parsed");
    };
    auto nested = [](std::size_t depth) {
        std::string document;
        // Each level takes 11 characters: five to open and six to close.
        document.reserve(depth * 11);
        for (std::size_t i = 0; i < depth; ++i) document += "<x:n>";
        for (std::size_t i = 0; i < depth; ++i) document += "</x:n>";
        return document;
    };
    // The multistatus element and its response take two levels.
    const std::size_t room = MultistatusDelegate::maxElementDepth - 2;
    // With a limit of 64 the room is 62, which reaches exactly 64 levels and passes; one more
    // makes 65.
    EXPECT_EQ(failure(multistatus("<D:response><D:href>/d/a</D:href>" + nested(room) + "</D:response>")), "parsed");
    EXPECT_EQ(failure(multistatus("<D:response><D:href>/d/a</D:href>" + nested(room + 1) + "</D:response>")),
              "The server's folder listing nests elements more than 64 deep.");
    // The limit also holds for elements directly under the root, outside any response.
    EXPECT_EQ(failure(multistatus(nested(100000))), "The server's folder listing nests elements more than 64 deep.");

    std::string many;
    // Responses without an href still count toward the limit, so a body of empty elements cannot
    // get round it. Exactly the maximum is allowed.
    for (std::size_t i = 0; i < MultistatusDelegate::maxResponses; ++i) many += "<D:response/>";
    EXPECT_EQ(failure(multistatus(many)), "parsed");
    EXPECT_EQ(failure(multistatus(many + "<D:response/>")),
              "The server's folder listing has more than 100000 entries.");
}
