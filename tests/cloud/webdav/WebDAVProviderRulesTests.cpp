// The provider's shared rules, and the revisions it reads from answers that Apache never
// gives (no entity tag, an OC-ETag, an empty ETag), taken from the scripted server.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "WebDAVMemoryStores.hpp"
#include "platform/TempFolder.hpp"
#include "support/ScriptedHTTPServer.hpp"

using namespace tessaly;

// Pins the provider's rules at three depths: static helpers fed plain values, whole operations
// against a scripted HTTP server, and whole operations over a lambda transport that records the
// requests. A provider gets its credential from the store by account id, sends through the
// transport it was built with, and turns the answer headers into a revision, which the helper
// tests fix. The lambda transports and store functions capture locals by reference, so those
// locals are declared before the provider. A provider remembers which folders it has tidied, so
// call order matters in the last two tests.
TEST(WebDAVProviderRules, RequestAddressesAndRemotePaths) {
    auto base = *URL::parse("https://h/remote.php/dav/files/al/");
    // Paths come in unescaped and are encoded here: a bare # would start the fragment, and the
    // server would be asked for /a b/c instead of c#1.kdbx.
    EXPECT_EQ(WebDAVCloudProvider::requestURL(base, "/a b/c#1.kdbx", false).string(),
              "https://h/remote.php/dav/files/al/a%20b/c%231.kdbx");
    EXPECT_EQ(WebDAVCloudProvider::requestURL(base, "//x//y/", true).string(), "https://h/remote.php/dav/files/al/x/y/");
    EXPECT_EQ(WebDAVCloudProvider::requestURL(base, "100%.kdbx", false).string(),
              "https://h/remote.php/dav/files/al/100%25.kdbx");
    // With no path in the base address the file goes in before the query, which is kept;
    // ScriptedAccount below needs this to carry its script along with the requests.
    auto bare = *URL::parse("https://h:8443?x=1");
    EXPECT_EQ(WebDAVCloudProvider::requestURL(bare, "db.kdbx", false).string(), "https://h:8443/db.kdbx?x=1");
    struct Case {
        const char* path;
        const char* normalized;
    };
    // Outer whitespace and closing slashes go and a leading slash is added, but nothing is
    // decoded: /a%20b stays as typed, since requestURL will encode its percent sign later.
    for (auto [path, normalized] : {Case{"", "/"}, Case{" / ", "/"}, Case{"Vaults/New.kdbx", "/Vaults/New.kdbx"},
                                    Case{"/a%20b//", "/a%20b"}, Case{"\t/x\n", "/x"}}) {
        EXPECT_EQ(WebDAVCloudProvider::normalizedRemotePath(path), normalized) << path;
    }
}

// The entity tag wins over the OC tag, which wins over the date; the lastmod: prefix marks a
// revision made from a date, which ifMatchValue must tell from a real tag.
TEST(WebDAVProviderRules, RevisionsAndConditions) {
    auto response = [](std::optional<std::string> etag, std::optional<std::string> oc, std::optional<std::string> date) {
        WebDAVClient::Response r;
        r.eTag = std::move(etag);
        r.ocETag = std::move(oc);
        r.lastModified = std::move(date);
        return r;
    };
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    EXPECT_EQ(WebDAVCloudProvider::revision(response("\"e\"", "oc", date)), "\"e\"");
    EXPECT_EQ(WebDAVCloudProvider::revision(response(std::nullopt, "oc", date)), "oc");
    // A tag that is present but empty still shuts out the OC tag, so the result comes from the
    // date and not from oc.
    EXPECT_EQ(WebDAVCloudProvider::revision(response("", "oc", date)), "lastmod:" + date);
    EXPECT_EQ(WebDAVCloudProvider::revision(response(std::nullopt, std::nullopt, "")), std::nullopt);
    EXPECT_EQ(WebDAVCloudProvider::ifMatchValue("\"strong\""), "\"strong\"");
    // If-Match compares strongly, so a weak tag could never match and the server would refuse the
    // save; a date revision is no entity tag at all. Either way there is no condition value to
    // send.
    for (const char* none : {"", "W/\"x\"", "w/\"x\"", "lastmod:x"}) {
        EXPECT_EQ(WebDAVCloudProvider::ifMatchValue(std::string(none)), std::nullopt) << none;
    }
    EXPECT_EQ(WebDAVCloudProvider::ifMatchValue(std::nullopt), std::nullopt);
}

// Our own save's weak tag and the strong one a later listing reports name the same content;
// nothing else does.
TEST(WebDAVProviderRules, SameRevision) {
    MemoryStores memory;
    const WebDAVCloudProvider provider{WebDAVClient(WebDAVClient::Transport{}), memory.stores()};
    struct Case {
        const char* known;
        const char* current;
        bool same;
    };
    for (const auto& [known, current, same] : {
             Case{"\"b-662e4a\"", "\"b-662e4a\"", true},
             Case{"W/\"b-662e4a\"", "\"b-662e4a\"", true},
             Case{"W/\"b-662e4a\"", "W/\"b-662e4a\"", true},
             Case{"\"b-662e4a\"", "W/\"b-662e4a\"", true},
             Case{"W/\"b-662e4a\"", "\"b-662e4b\"", false},
             Case{"W/\"b-662e4a\"", "W/\"c-662e4a\"", false},
             Case{"w/\"b-662e4a\"", "\"b-662e4a\"", false},
             Case{"lastmod:Sun, 06 Nov 1994 08:49:37 GMT", "lastmod:Sun, 06 Nov 1994 08:49:37 GMT", true},
             Case{"W/lastmod:x", "lastmod:x", false},
             Case{"W/oc-tag", "oc-tag", false},
         }) {
        EXPECT_EQ(provider.sameRevision(known, current), same) << known << " / " << current;
    }
}

TEST(WebDAVProviderRules, SearchAndOrder) {
    auto file = [](std::string name, bool folder) {
        CloudFile f;
        f.id = f.path = "/" + name;
        f.name = std::move(name);
        f.isFolder = folder;
        return f;
    };
    std::vector<CloudFile> files = {file("Beta.kdbx", false), file("alpha.kdbx", false), file("Zed", true),
                                    file("Domain", true), file("Main.kdbx", false), file("db.kdbx", false)};
    // The text is trimmed and matched anywhere in the name without regard to case: MAIN is found
    // in Main.kdbx and in the folder Domain, and the matches keep their order in the list.
    auto kept = WebDAVCloudProvider::filterBySearchText(files, std::string("  MAIN\n"));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].name, "Domain");
    EXPECT_EQ(kept[1].name, "Main.kdbx");
    EXPECT_EQ(WebDAVCloudProvider::filterBySearchText(files, std::string(" \t")).size(), files.size());
    // Folders come first, then names without regard to case; plain byte order would put Beta.kdbx
    // before alpha.kdbx.
    std::stable_sort(files.begin(), files.end(), WebDAVCloudProvider::listingOrder);
    std::vector<std::string> order;
    for (const auto& f : files) order.push_back(f.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Domain", "Zed", "alpha.kdbx", "Beta.kdbx", "db.kdbx", "Main.kdbx"}));
}

namespace {

// A provider whose account points at the scripted server's /status answers; the base
// address's query says what each method is answered.
struct ScriptedAccount {
    testsupport::ScriptedHTTPServer server;
    std::map<std::string, SecureBytes, std::less<>> credentials;
    Date now{800000000};
    // The store functions capture this and read credentials and now when called, so a test can
    // change either between operations, but a copied ScriptedAccount would hold a provider that
    // still reads the first object.
    WebDAVCloudProvider provider{
        WebDAVClient(WebDAVClient::makeSessionTransport()),
        {[this](std::string_view id) -> std::optional<SecureBytes> {
             auto it = credentials.find(id);
             return it == credentials.end() ? std::nullopt : std::optional<SecureBytes>(it->second);
         },
         [](ByteView, std::string_view) { return true; }, [](const CloudAccount&) {}, [](std::string_view) { return true; },
         [this] { return now; }}};

    // Each call replaces the one credential under the id a, so the latest script applies to
    // whatever runs next; call it in the argument list of the operation it is meant for.
    std::string account(const std::string& query) {
        credentials["a"] = WebDAVCredential{server.origin() + "/status/?" + query, "u", "p"}.encoded();
        return "a";
    }
};

}  // namespace

TEST(WebDAVProviderRules, RevisionsFromScriptedAnswers) {
    ScriptedAccount scripted;
    TempFolder local;
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        const char* query;
        std::optional<std::string> rev;
    };
    for (const auto& [query, rev] : std::vector<Case>{
             {"ETag=\"e1\"&OC-ETag=oc", "\"e1\""},
             {"OC-ETag=oc", "oc"},
             {"ETag=&OC-ETag=oc&Last-Modified=Sun, 06 Nov 1994 08:49:37 GMT", "lastmod:" + date},
             {"x=1", std::nullopt},
         }) {
        auto fetched = scripted.provider.download(scripted.account(query), "/db.kdbx", local.path() / "db.kdbx", {});
        EXPECT_EQ(fetched.rev, rev) << query;
        EXPECT_EQ(fetched.size, 4);
    }

    // A PUT answered without any revision is followed by a HEAD.
    auto stored = scripted.provider.upload(scripted.account("PUT.code=204&HEAD.OC-ETag=oc2"), "/db.kdbx", view("x"),
                                           std::nullopt, {});
    EXPECT_EQ(stored.rev, "oc2");
    stored = scripted.provider.upload(scripted.account("PUT.code=204&HEAD.code=404"), "/db.kdbx", view("xy"),
                                      std::nullopt, {});
    EXPECT_EQ(stored.rev, std::nullopt);
    EXPECT_EQ(stored.modifiedDate, scripted.now);
    EXPECT_EQ(stored.size, 2);

    // A refused condition reports what the HEAD says is there now.
    try {
        // The strong tag can be sent as a condition, and the 412 is turned into a conflict whose
        // revision comes from a second request: the script gives HEAD only a date, hence lastmod:.
        scripted.provider.upload(scripted.account("PUT.code=412&HEAD.Last-Modified=" + date), "/db.kdbx", view("x"),
                                 std::string("\"old\""), {});
        FAIL() << "no conflict";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error, CloudProviderError::conflict("lastmod:" + date));
    }
    // A create meeting 412 sends no HEAD and knows no revision.
    try {
        // The script offers an entity tag to HEAD as a trap: if the create asked, the conflict
        // would carry "x" and the comparison below would fail.
        scripted.provider.createFile(scripted.account("PROPFIND.code=404&PUT.code=412&HEAD.ETag=\"x\""), "/n.kdbx",
                                     view("x"), {});
        FAIL() << "no conflict";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error, CloudProviderError::conflict(std::nullopt));
    }
}

// The bytes are stored once the replacement is answered: a HEAD that then fails, even by a
// cancellation, leaves the upload a success without a revision.
TEST(WebDAVProviderRules, AFailingHeadAfterAStoredUploadIsNotReported) {
    std::vector<std::string> methods;
    WebDAVClient::Transport transport = [&](const HTTPRequest& request, const CancellationToken&) {
        methods.push_back(request.method);
        if (request.method == "HEAD") throw URLError(URLErrorCode::cancelled);
        HTTPResponse response;
        response.statusCode = request.method == "PROPFIND" ? 404 : 201;
        return response;
    };
    std::map<std::string, SecureBytes, std::less<>> credentials{
        {"a", WebDAVCredential{"https://dav.example/", "u", "p"}.encoded()}};
    WebDAVCloudProvider provider{
        WebDAVClient(transport),
        {[&](std::string_view id) -> std::optional<SecureBytes> { return credentials.at(std::string(id)); },
         [](ByteView, std::string_view) { return true; }, [](const CloudAccount&) {}, [](std::string_view) { return true; },
         [] { return Date(800000000); }}};
    auto stored = provider.upload("a", "/db.kdbx", view("xy"), std::nullopt, {});
    EXPECT_EQ(stored.rev, std::nullopt);
    EXPECT_EQ(stored.modifiedDate, Date(800000000));
    // A server that reports no file ids gets the scratch road; the first stored upload into a
    // folder looks once for abandoned scratch files there.
    EXPECT_EQ(methods, (std::vector<std::string>{"PROPFIND", "PUT", "MOVE", "PROPFIND", "HEAD"}));
    methods.clear();
    auto created = provider.createFile("a", "/new.kdbx", view("xy"), {});
    EXPECT_EQ(created.metadata.rev, std::nullopt);
    // One PROPFIND fewer than before: the folder counts as looked through although that look was
    // answered with 404.
    EXPECT_EQ(methods, (std::vector<std::string>{"PROPFIND", "PUT", "MOVE", "HEAD"}));
}

namespace {

// Builds one entry of a folder listing. The arguments go into the XML unescaped, so they must
// already be valid XML text; only the collection element tells a folder from a file.
std::string davResponse(const std::string& href, const std::string& modified, bool folder) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype>" +
           (folder ? "<D:collection/>" : "") + "</D:resourcetype><D:getlastmodified>" + modified +
           "</D:getlastmodified><D:getcontentlength>0</D:getcontentlength></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

}  // namespace

// Scratch files of uploads killed an hour ago or more (by the server's clock) are removed once
// per folder; a younger one may belong to an upload still running and stays. A create moves
// its scratch file into place without overwriting.
TEST(WebDAVProviderRules, AbandonedScratchFilesAreRemovedOncePerFolderAndACreateNeverOverwrites) {
    std::vector<std::string> requests;
    std::string moveOverwrite;
    WebDAVClient::Transport transport = [&](const HTTPRequest& request, const CancellationToken&) {
        requests.push_back(request.method + " " + request.url.path);
        HTTPResponse response;
        response.statusCode = 201;
        if (request.method == "MOVE") {
            const SecureString* overwrite = request.value("Overwrite");
            moveOverwrite = overwrite ? std::string(overwrite->begin(), overwrite->end()) : "";
        }
        if (request.method == "PROPFIND" && request.url.path == "/") {
            response.statusCode = 207;
            response.headers.emplace_back("Date", "Sat, 09 May 2026 06:13:20 GMT");
            // Measured from the Date header at 06:13:20, the first scratch file is two hours old
            // and the second ten minutes, either side of the one-hour limit. db.kdbx is as old as
            // the first, so age alone must not get a file deleted.
            const std::string body =
                "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" +
                davResponse("/", "Sat, 09 May 2026 04:13:20 GMT", true) +
                davResponse("/db.kdbx", "Sat, 09 May 2026 04:13:20 GMT", false) +
                davResponse("/.db.kdbx.upload-0123456789abcdef", "Sat, 09 May 2026 04:13:20 GMT", false) +
                davResponse("/.db.kdbx.upload-fedcba9876543210", "Sat, 09 May 2026 06:03:20 GMT", false) +
                "</D:multistatus>";
            response.body = Bytes(body.begin(), body.end());
        } else if (request.method == "PROPFIND") {
            response.statusCode = 404;
        }
        return response;
    };
    std::map<std::string, SecureBytes, std::less<>> credentials{
        {"a", WebDAVCredential{"https://dav.example/", "u", "p"}.encoded()}};
    WebDAVCloudProvider provider{
        WebDAVClient(transport),
        {[&](std::string_view id) -> std::optional<SecureBytes> { return credentials.at(std::string(id)); },
         [](ByteView, std::string_view) { return true; }, [](const CloudAccount&) {}, [](std::string_view) { return true; },
         // This machine's clock years ahead of the server's, whose Date header tells the ages.
         [] { return Date(900000000); }}};
    provider.upload("a", "/db.kdbx", view("xy"), std::nullopt, {});
    std::vector<std::string> deletions;
    for (const auto& r : requests)
        if (r.starts_with("DELETE")) deletions.push_back(r);
    // Judged by the local clock both scratch files would be long past the hour and two deletions
    // would show up here.
    EXPECT_EQ(deletions, std::vector<std::string>{"DELETE /.db.kdbx.upload-0123456789abcdef"});
    EXPECT_EQ(moveOverwrite, "T");

    requests.clear();
    provider.createFile("a", "/other.kdbx", view("xy"), {});
    EXPECT_EQ(moveOverwrite, "F");
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "PROPFIND /"), 0) << "the folder was tidied already";
}
