// The WebDAV provider against real servers: Apache with mod_dav and the scripted Nextcloud
// sign-in. What every provider must do (rclone included) is in WebDAVProviderContractTests.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "Tessaly/cloud/webdav/NextcloudSignInCoordinator.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "platform/TempFolder.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/ScriptedHTTPServer.hpp"
#include "WebDAVMemoryStores.hpp"

using namespace tessaly;
using Code = CloudProviderErrorCode;

namespace {

// Runs an action that is expected to fail and returns the code of its provider error, with the
// message in text if wanted. Exceptions of other types pass through and fail the test. The
// explicit failure at the end matters because the returned unknown is also a code that many tests
// expect. When nothing is thrown, text keeps its earlier value.
Code failureCode(const std::function<void()>& action, std::string* text = nullptr) {
    try {
        action();
    } catch (const CloudProviderError& error) {
        if (text) *text = error.what();
        return error.code();
    }
    ADD_FAILURE() << "no CloudProviderError";
    return Code::unknown;
}

// Gives each test its own Apache server and an account that is already connected. The members
// depend on each other in the order they are declared: the options read the server's authority
// file, and the provider is built from the options and the in-memory stores. Reordering them would
// use a member before it is constructed.
class ProviderTest : public ::testing::Test {
protected:
    testsupport::ApacheDAVServer apache;
    MemoryStores memory;
    HTTPTransport::Options options = [this] {
        HTTPTransport::Options o;
        o.testCertificateAuthorities = apache.caFile();
        return o;
    }();
    WebDAVCloudProvider provider{WebDAVClient(WebDAVClient::makeSessionTransport(options)), memory.stores()};
    std::string account;

    void SetUp() override {
        // The last argument allows plain HTTP, without which connecting to this address is
        // refused.
        account = provider.connect({apache.davAddress(), apache.user, apache.password, true}).id;
    }

    // Keeps the order of the listing, so comparing the ids checks the sorting as well as the
    // selection.
    std::vector<std::string> names(const std::vector<CloudFile>& files) {
        std::vector<std::string> out;
        for (const auto& file : files) out.push_back(file.id);
        return out;
    }
};

// Shared by all tests in this file and set back to 0 whenever countingProgress makes a new
// handler. It therefore counts for the latest handler only, and an expected 0 means that this
// handler was not called. Each call must report 1.0, so progress is a single report on completion.
int progressCalls = 0;
CloudProvider::ProgressHandler countingProgress() {
    progressCalls = 0;
    return [](double fraction) {
        EXPECT_EQ(fraction, 1.0);
        ++progressCalls;
    };
}

}  // namespace

TEST_F(ProviderTest, ConnectStoresTheProvenCredentialOnly) {
    ASSERT_EQ(memory.accounts.size(), 1u);
    // The name is built from user, host, port and path, with the trailing slash of the address
    // dropped.
    EXPECT_EQ(memory.accounts[0].displayName, "alice@127.0.0.1:" + std::to_string(apache.port()) + "/dav");
    EXPECT_EQ(memory.accounts[0].provider, "webdav");
    EXPECT_TRUE(provider.hasCredential(account));
    auto stored = WebDAVCredential::decoded(memory.credentials.at(account));
    EXPECT_EQ(stored.serverURL, apache.davAddress());

    // Reconnecting the same user on the same address keeps one account.
    EXPECT_EQ(provider.connect({apache.davAddress() + "//", apache.user, apache.password, true}).id, account);
    EXPECT_EQ(memory.accounts.size(), 1u);

    std::string text;
    // The failing attempts get stores of their own, so that the account connected in SetUp cannot
    // hide something they left behind.
    MemoryStores fresh;
    WebDAVCloudProvider other{WebDAVClient(WebDAVClient::makeSessionTransport(options)), fresh.stores()};
    EXPECT_EQ(failureCode([&] { other.connect({apache.davAddress(), apache.user, "wrong", true}); }),
              Code::notAuthenticated);
    // This folder answers, but not to PROPFIND. The 405 is reported as a wrong address, not as a
    // wrong password.
    EXPECT_EQ(failureCode([&] { other.connect({apache.origin() + "/plain/", apache.user, apache.password, true}); }, &text),
              Code::unknown);
    EXPECT_EQ(text, "This server does not look like a WebDAV server (HTTP 405). Check the server address.");
    failureCode([&] { other.connect({apache.davAddress(), apache.user, apache.password, false}); }, &text);
    EXPECT_EQ(text, "WebDAV requires an https:// server address unless unencrypted HTTP is explicitly allowed.");
    // Without a scheme the text is no usable server address, and this is reported ahead of the
    // rule about https.
    failureCode([&] { other.connect({"dav.example", apache.user, apache.password, false}); }, &text);
    EXPECT_EQ(text, "The server address is not a valid URL.");
    // The server accepts the credential here, but the store refuses it. Connecting must then fail
    // as a whole, as an account without a credential could not be used.
    fresh.saveWorks = false;
    failureCode([&] { other.connect({apache.davAddress(), apache.user, apache.password, true}); }, &text);
    EXPECT_EQ(text, "Could not securely store the WebDAV credentials.");
    EXPECT_TRUE(fresh.credentials.empty());
    EXPECT_TRUE(fresh.accounts.empty());

    // A certificate of an unknown authority is refused with the certificate text.
    WebDAVCloudProvider untrusting{WebDAVClient(WebDAVClient::makeSessionTransport()), fresh.stores()};
    failureCode([&] { untrusting.connect({apache.tlsDavAddress(), apache.user, apache.password, false}); }, &text);
    EXPECT_TRUE(text.starts_with("Could not establish a secure connection because the server's certificate")) << text;
    // Saving has to work again for the last connection, which succeeds without the permission for
    // plain HTTP because the address is https.
    fresh.saveWorks = true;
    EXPECT_NO_THROW(other.connect({apache.tlsDavAddress(), apache.user, apache.password, false}));
}

// A save removes only its own database's upload scratch files that an upload killed an hour
// ago left behind, aged by the server's clock: under the marked name whatever they hold, under
// the name an earlier release wrote only what the program puts there (nothing, or a KDBX file),
// as a user may name a file so too. The listing hides those kinds of file, of any database.
TEST_F(ProviderTest, ASaveRemovesOnlyItsOwnAbandonedScratchFiles) {
    // Eight signature bytes and nine characters of text make the 17 given as the length, which
    // must follow any change to the literal.
    const std::string kdbx("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5 the rest", 17);
    struct Case {
        std::string name;
        std::string content;
        long ageMinutes;
        bool removed;
        bool hidden;
    };
    // The rows differ from a removable file in one respect at a time. Under the older name, five
    // bytes of the signature are too few to count as a KDBX file, and upper-case digits or eight
    // digits instead of sixteen do not fit the pattern, so those files stay visible and untouched.
    // Files ten minutes old, or belonging to another database, are hidden but kept. Three rows are
    // removed: the empty one, the KDBX one and the marked one, all for Passwords.kdbx and 120
    // minutes old.
    const Case cases[] = {
        {".Passwords.kdbx.upload-0123456789abcdef", "a user's text", 120, false, false},
        {".Passwords.kdbx.upload-1111111111111111", "", 120, true, true},
        {".Passwords.kdbx.upload-2222222222222222", kdbx, 120, true, true},
        {".Passwords.kdbx.upload-3333333333333333", kdbx, 10, false, true},
        {".Passwords.kdbx.upload-4444444444444444", kdbx.substr(0, 5), 120, false, false},
        {".Passwords.kdbx.upload-0123456789ABCDEF", kdbx, 120, false, false},
        {".Passwords.kdbx.upload-55555555", "", 120, false, false},
        {".Family.kdbx.upload-aaaaaaaaaaaaaaaa", kdbx, 120, false, true},
        {".photos.tar.upload-ffffffffffffffff", "holiday photos", 120, false, false},
        {".photos.tar.upload-eeeeeeeeeeeeeeee", "", 120, false, true},
        {".Passwords.kdbx.calvento-scratch-6666666666666666", "half an upload", 120, true, true},
        {".Passwords.kdbx.calvento-scratch-7777777777777777", kdbx, 10, false, true},
        {".Family.kdbx.calvento-scratch-8888888888888888", kdbx, 120, false, true},
    };
    apache.put("Passwords.kdbx", "v1");
    apache.put("Family.kdbx", "family");
    for (const auto& c : cases) testsupport::ApacheDAVServer::age(apache.put(c.name, c.content), c.ageMinutes * 60);
    // This machine's clock a year ahead of the server's: the server's own tells the ages.
    memory.now = Date::now().advanced(365 * 86400.0);

    std::set<std::string> listed;
    // The listing comes before the upload, as the upload deletes some of the files. The last
    // argument includes files that are not databases; without it these names would be left out for
    // their ending alone.
    for (const auto& file : provider.listFiles(account, std::nullopt, std::nullopt, true)) listed.insert(file.name);
    for (const auto& c : cases) EXPECT_EQ(listed.contains(c.name), !c.hidden) << c.name;

    provider.upload(account, "/Passwords.kdbx", view("v2"), std::nullopt, {});
    EXPECT_EQ(apache.read("Passwords.kdbx"), "v2");
    for (const auto& c : cases) {
        EXPECT_EQ(std::filesystem::exists(apache.davFolder() / c.name), !c.removed) << c.name;
        if (!c.removed) {
            // A kept file must also keep its content, which matters most for those that belong to
            // the user.
            EXPECT_EQ(apache.read(c.name), c.content) << c.name;
        }
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(apache.davFolder())) files += entry.is_regular_file();
    // The two databases and 13 cases less the 3 removed leave 12 files. A thirteenth would be the
    // scratch file of this upload.
    EXPECT_EQ(files, 2 + std::size(cases) - 3) << "the upload's own scratch file stayed";
}

// A killed save's scratch file that a save found too young stays until a later save looks
// again, once it would be an hour old by this machine's clock; a save before that lists nothing.
TEST_F(ProviderTest, ALaterSaveRemovesAScratchFileThatWasTooYoungAtTheFirst) {
    // The file is 40 minutes old at the first save, so the next look is due 20 minutes later. The
    // clock then moves 19 minutes, which is too early, and 2 more, which is past it.
    apache.put("Passwords.kdbx", "v1");
    const std::string name = ".Passwords.kdbx.calvento-scratch-6666666666666666";
    const auto scratch = apache.put(name, "half an upload");
    testsupport::ApacheDAVServer::age(scratch, 40 * 60);
    int listings = 0;
    const auto session = WebDAVClient::makeSessionTransport(options);
    WebDAVCloudProvider counting{WebDAVClient([&](const HTTPRequest& request, const CancellationToken& cancel) {
                                     // Counts the listings of the folder itself. A PROPFIND on the
                                     // database has another path and is not counted.
                                     listings += request.method == "PROPFIND" && request.url.path == "/dav/";
                                     return session(request, cancel);
                                 }),
                                 memory.stores()};
    const auto save = [&](const char* content) { counting.upload(account, "/Passwords.kdbx", view(content), std::nullopt, {}); };

    save("v2");
    EXPECT_EQ(listings, 1);
    EXPECT_TRUE(std::filesystem::exists(scratch));

    // The server's clock has gone on by as much as this machine's.
    testsupport::ApacheDAVServer::age(scratch, 59 * 60);
    // 40 + 19 = 59 minutes, still short of the hour. The file's age and the clock are set
    // separately, so both have to be moved together.
    memory.now = memory.now.advanced(19 * 60);
    save("v3");
    EXPECT_EQ(listings, 1) << "not due yet";
    EXPECT_TRUE(std::filesystem::exists(scratch));

    testsupport::ApacheDAVServer::age(scratch, 61 * 60);
    // 59 + 2 = 61 minutes: the file is now old enough, and the look that was put off is due.
    memory.now = memory.now.advanced(2 * 60);
    save("v4");
    EXPECT_EQ(listings, 2);
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_EQ(apache.read("Passwords.kdbx"), "v4");

    // Nothing young left there: the next look is an hour after this one.
    memory.now = memory.now.advanced(59 * 60);
    save("v5");
    EXPECT_EQ(listings, 2);
    // 59 minutes and 60 seconds make exactly one hour since the last look, which is enough for a
    // new one.
    memory.now = memory.now.advanced(60);
    save("v6");
    EXPECT_EQ(listings, 3);
}

// A save on Apache writes a scratch file and moves it over the database: a PUT there writes
// in place, and an interrupted one would leave the database torn.
TEST_F(ProviderTest, SavesOnApacheGoThroughAScratchFileMovedIntoPlace) {
    apache.put("db.kdbx", "v1");
    // The revision makes this a conditional save, so the test covers the path on which the current
    // state is checked before anything is written.
    const auto seen = provider.metadata(account, "/db.kdbx").rev;
    std::vector<std::string> requests;
    const auto session = WebDAVClient::makeSessionTransport(options);
    WebDAVCloudProvider recording{WebDAVClient([&](const HTTPRequest& request, const CancellationToken& cancel) {
                                      // Noted before the request is sent, so one that fails would
                                      // appear in the list too.
                                      requests.push_back(request.method + " " +
                                                         WebDAVPath::lastComponent(request.url.path));
                                      return session(request, cancel);
                                  }),
                                  memory.stores()};
    recording.upload(account, "/db.kdbx", view("v2"), seen, {});
    EXPECT_EQ(apache.read("db.kdbx"), "v2");
    // A minimum and not an exact count: the first three requests are fixed, and further ones may
    // follow the move. The later checks index into the list, so this one has to stop the test.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0], "PROPFIND db.kdbx");
    EXPECT_TRUE(requests[1].starts_with("PUT .db.kdbx.calvento-scratch-")) << requests[1];
    EXPECT_TRUE(requests[2].starts_with("MOVE .db.kdbx.calvento-scratch-")) << requests[2];
}

// Without the flag for all files, a listing holds folders first and then databases, each group
// sorted without regard to case: bytewise, "Main.KDBX" would come before "db.kdbx". Archive.zip is
// a folder here, created for the file inside it, and is listed despite its ending. Folders appear
// even when they hold no database, as Domain does.
TEST_F(ProviderTest, ListingFiltersAndOrders) {
    apache.put("db.kdbx", "1");
    apache.put("Main.KDBX", "2");
    apache.put("notes.txt", "3");
    apache.put("Archive.zip/inner.kdbx", "4");
    apache.put("Domain/x.txt", "5");
    apache.put("Team Vaults/x.kdbx", "6");
    EXPECT_EQ(names(provider.listFiles(account, std::nullopt, std::nullopt, false)),
              (std::vector<std::string>{"/Archive.zip", "/Domain", "/Team Vaults", "/db.kdbx", "/Main.KDBX"}));
    // All these spellings mean the top folder. The sixth entry is notes.txt, which the flag lets
    // in.
    for (const char* root : {"", "/", " / "}) {
        EXPECT_EQ(provider.listFiles(account, std::string(root), std::nullopt, true).size(), 6u) << root;
    }
    // The search text is trimmed and compared without regard to case, anywhere in the name: "main"
    // is also found in "Domain".
    EXPECT_EQ(names(provider.listFiles(account, std::nullopt, std::string(" main "), false)),
              (std::vector<std::string>{"/Domain", "/Main.KDBX"}));
    // A folder may be named without its leading slash or with a trailing one; the ids that come
    // back have the same form either way.
    for (const char* folder : {"/Team Vaults", "Team Vaults/"}) {
        auto files = provider.listFiles(account, std::string(folder), std::nullopt, false);
        ASSERT_EQ(files.size(), 1u) << folder;
        EXPECT_EQ(files[0].id, "/Team Vaults/x.kdbx");
        EXPECT_EQ(files[0].path, "/Team Vaults/x.kdbx");
        EXPECT_EQ(files[0].name, "x.kdbx");
        EXPECT_EQ(files[0].size, 1);
        EXPECT_TRUE(files[0].modifiedDate);
    }
    EXPECT_EQ(failureCode([&] { provider.listFiles(account, std::string("/missing"), std::nullopt, false); }),
              Code::fileNotFound);
}

// The two names differ only in that one is the percent-encoded form of the other. Decoding an id
// once too often would turn "/a%20b.kdbx" into "/a b.kdbx" and reach the wrong database, so
// download, upload and creation are each checked with the literal name.
TEST_F(ProviderTest, FileIdsAreDecodedOnce) {
    apache.put("a b.kdbx", "spaced");
    apache.put("a%20b.kdbx", "literal");
    auto files = provider.listFiles(account, std::nullopt, std::nullopt, false);
    ASSERT_EQ(names(files), (std::vector<std::string>{"/a b.kdbx", "/a%20b.kdbx"}));
    TempFolder local;
    provider.download(account, "/a%20b.kdbx", local.path() / "db.kdbx", {});
    std::ifstream in(local.path() / "db.kdbx");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "literal");
    provider.upload(account, "/a%20b.kdbx", view("new"), std::nullopt, {});
    EXPECT_EQ(apache.read("a%20b.kdbx"), "new");
    EXPECT_EQ(apache.read("a b.kdbx"), "spaced") << "an upload never lands on the other file";
    // Encoded once too little, "%2F" would turn into a slash and "#" would cut the name off as a
    // fragment. Both have to survive as ordinary characters.
    auto created = provider.createFile(account, "c%2Fd #1.kdbx", view("x"), {});
    EXPECT_EQ(created.file.id, "/c%2Fd #1.kdbx");
    EXPECT_EQ(apache.read("c%2Fd #1.kdbx"), "x");
}

TEST_F(ProviderTest, DownloadAndMetadata) {
    apache.put("db.kdbx", "database bytes");
    auto probe = provider.metadata(account, "/db.kdbx");
    ASSERT_TRUE(probe.rev);
    EXPECT_FALSE(probe.rev->starts_with("W/")) << "an aged file has a strong tag";
    EXPECT_EQ(probe.size, 14);
    // The date must be the server's for the file, not the time at which the provider asked.
    EXPECT_NE(probe.modifiedDate, memory.now);

    TempFolder local;
    // Neither folder exists yet, so the download has to create them.
    auto destination = local.path() / "new/folders/db.kdbx";
    // The id has no leading slash here, yet it names the same file as the probe above, and both
    // must report the same revision, size and date.
    auto fetched = provider.download(account, "db.kdbx", destination, countingProgress());
    EXPECT_EQ(progressCalls, 1);
    EXPECT_EQ(fetched.rev, probe.rev);
    EXPECT_EQ(fetched.size, 14);
    EXPECT_EQ(fetched.modifiedDate, probe.modifiedDate);
    std::ifstream in(destination);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "database bytes");

    // A missing file leaves the destination as it was.
    EXPECT_EQ(failureCode([&] { provider.download(account, "/gone.kdbx", destination, countingProgress()); }),
              Code::fileNotFound);
    // The handler made for the failed download set the count back to 0, and a failure must not
    // report completion.
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(std::filesystem::exists(destination));
    EXPECT_EQ(failureCode([&] { provider.metadata(account, "/gone.kdbx"); }), Code::fileNotFound);
    EXPECT_THROW(provider.download(account, "/gone.kdbx", local.path() / "never/db.kdbx", {}), CloudProviderError);
    EXPECT_FALSE(std::filesystem::exists(local.path() / "never")) << "no folder for a failed download";

    // Local failures are the file system's own, and leave nothing behind.
    std::ofstream(local.path() / "blocker") << "x";
    // A regular file stands where a folder would be needed, so the destination cannot be created.
    // This arrives as a system_error and not as a provider error, so callers can tell the disk
    // from the cloud.
    EXPECT_THROW(provider.download(account, "/db.kdbx", local.path() / "blocker/db.kdbx", {}), std::system_error);
    // The two entries are "new" from the first download and "blocker"; a leftover temporary file
    // would make a third.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.path()), {}), 2);
}

// A strong tag works as a condition on the upload. While it matches, the file is replaced and a
// new tag returned; once it is stale, the content stays, no progress is reported and the conflict
// names the tag the server has now.
TEST_F(ProviderTest, ConditionalUpload) {
    apache.put("db.kdbx", "v1");
    auto current = provider.metadata(account, "/db.kdbx").rev;
    auto stored = provider.upload(account, "/db.kdbx", view("v2"), current, countingProgress());
    EXPECT_EQ(progressCalls, 1);
    EXPECT_EQ(stored.size, 2);
    ASSERT_TRUE(stored.rev);
    EXPECT_NE(stored.rev, current);
    EXPECT_EQ(apache.read("db.kdbx"), "v2");

    // Someone else wrote meanwhile: the stale tag is refused and the current one reported.
    testsupport::ApacheDAVServer::age(apache.davFolder() / "db.kdbx");
    auto now = provider.metadata(account, "/db.kdbx").rev;
    std::string text;
    try {
        // The tag passed here is still that of v1, although the file has held v2 since the first
        // upload.
        provider.upload(account, "/db.kdbx", view("v3"), current, countingProgress());
        FAIL() << "a stale revision overwrote";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error, CloudProviderError::conflict(now));
    }
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(apache.read("db.kdbx"), "v2");

    // Weak tags and dates carry no condition: the upload replaces whatever is there.
    for (const char* rev : {"W/\"stale\"", "w/\"stale\"", "lastmod:Sun, 06 Nov 1994 08:49:37 GMT", ""}) {
        EXPECT_NO_THROW(provider.upload(account, "/db.kdbx", view(rev), std::string(rev), {})) << rev;
        EXPECT_EQ(apache.read("db.kdbx"), rev);
    }
}

// Two kinds of refusal: uploads that the server turns down, and accounts whose stored credential
// cannot be used.
TEST_F(ProviderTest, RefusedUploads) {
    std::string text;
    EXPECT_EQ(failureCode([&] { provider.upload(account, "/locked.kdbx", view("x"), std::nullopt, countingProgress()); }, &text),
              Code::unknown);
    EXPECT_EQ(text, "The remote database is locked by another client. Try again shortly.");
    failureCode([&] { provider.upload(account, "/full.kdbx", view("x"), std::nullopt, {}); }, &text);
    EXPECT_EQ(text, "The server is out of storage space (HTTP 507).");
    // The last counting handler was the one for the locked file, so this says that a refused
    // upload reports no progress.
    EXPECT_EQ(progressCalls, 0);

    // Bytes that cannot be decoded count as no credential at all, so the caller is asked to
    // connect again instead of seeing a parsing error.
    memory.credentials[account] = SecureBytes{'n', 'o', 'p', 'e'};
    EXPECT_FALSE(provider.hasCredential(account));
    EXPECT_EQ(failureCode([&] { provider.listFiles(account, std::nullopt, std::nullopt, false); }),
              Code::notAuthenticated);
    // This one decodes, but its address is not a URL. That is a faulty configuration, which is why
    // the code differs from the case above.
    memory.credentials[account] = WebDAVCredential{"::not a url", "u", "p"}.encoded();
    EXPECT_EQ(failureCode([&] { provider.metadata(account, "/x"); }), Code::invalidConfiguration);
    // Signing out must work even now, or an account with a broken credential could not be removed.
    provider.signOut(account);
    EXPECT_TRUE(memory.accounts.empty());
    // There is no address to sign in to in this call, so it fails with a text that points to the
    // way accounts are added.
    EXPECT_EQ(failureCode([&] { provider.authenticate(); }, &text), Code::unknown);
    EXPECT_TRUE(text.starts_with("WebDAV connections are added with a server address"));
}

// The whole sign-in: the scripted Login Flow grants an app password for the Apache DAV
// folder, and that credential connects to the real server.
TEST(NextcloudSignIn, GrantedCredentialConnectsToTheDAVServer) {
    testsupport::ApacheDAVServer apache;
    // The scripted server hands out the address and password of the Apache server, so the
    // credential it grants is one that Apache accepts.
    testsupport::ScriptedHTTPServer nextcloud({"--dav-url", apache.davAddress(), "--app-password", apache.password});
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    ManualScheduler scheduler(clock);
    // One transport serves both the sign-in flow and the WebDAV client that is built further down.
    auto transport = WebDAVClient::makeSessionTransport();
    auto coordinator = NextcloudSignInCoordinator::make(NextcloudLoginFlow{transport},
                                                        {mainQueue, workers, scheduler, clock, [](const URL&) { return true; }});
    std::optional<NextcloudSignInResult> result;
    coordinator->signIn(nextcloud.url("/pending1/"), true, [&](NextcloudSignInResult r) { result = std::move(r); });
    // Each round runs the waiting work and then moves on one second, which allows polls at 0, 1
    // and 2 seconds. It ends early once there is a result, and the limit keeps a sign-in that is
    // never granted from hanging the test.
    for (int second = 0; second < 3 && !result; ++second) {
        while (workers.runUntilIdle() + mainQueue.runUntilIdle() > 0) {
        }
        scheduler.advance(1);
    }
    ASSERT_TRUE(result && result->credential);
    MemoryStores memory;
    WebDAVCloudProvider provider{WebDAVClient(transport), memory.stores()};
    const auto& credential = *result->credential;
    // The granted values are passed on as they came. The address is plain HTTP and needs the
    // permission at the end.
    auto account = provider.connect({credential.serverURL.string(), credential.loginName, credential.appPassword, true});
    EXPECT_EQ(account.displayName, "alice@127.0.0.1:" + std::to_string(apache.port()) + "/dav");
}

// The shared provider is what the registry hands out, and it keeps accounts in the cloud
// keychain items and the stored account list.
TEST(SharedWebDAVProvider, RegistryKeychainAndAccountList) {
    // The registry is global, so it is emptied before the test and again after its checks, to keep
    // providers from leaking between tests.
    CloudProviderRegistry::resetForTesting();
    ASSERT_TRUE(WebDAVCloudProvider::installInRegistry());
    auto byId = CloudProviderRegistry::provider("webdav");
    ASSERT_TRUE(byId);
    // Looking up by id, looking up by kind and asking the class itself must all give the same
    // object, not three equal ones.
    EXPECT_EQ(byId.get(), CloudProviderRegistry::provider(CloudProviderKind::webDAV).get());
    EXPECT_EQ(byId.get(), WebDAVCloudProvider::shared().get());
    EXPECT_EQ(byId->id(), "webdav");
    EXPECT_EQ(byId->displayName(), "WebDAV");
    EXPECT_EQ(byId->iconName(), "server.rack");
    EXPECT_FALSE(byId->metadataProbeTransfersContent());
    CloudProviderRegistry::resetForTesting();

    // Replaces the global keychain and settings with ones in memory, so that the standard stores
    // leave the user's own untouched. This has to come before connect. The checks from here on are
    // all EXPECT, because an ASSERT would return early and leave the replacements in place for
    // later tests.
    KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(std::make_shared<InMemorySecretBackend>()));
    UserDefaults::setStandardForTesting(std::make_shared<InMemorySettingsStore>());
    testsupport::ApacheDAVServer apache;
    WebDAVCloudProvider provider(WebDAVClient(WebDAVClient::makeSessionTransport()), WebDAVCloudProvider::keychainStores());
    auto account = provider.connect({apache.davAddress(), apache.user, apache.password, true});
    EXPECT_EQ(CloudAccountStore::account("webdav", account.id), account);
    EXPECT_TRUE(provider.hasCredential(account.id));
    // The folder is empty, and listing it even for all file types gives no entries and no error.
    EXPECT_EQ(provider.listFiles(account.id, std::nullopt, std::nullopt, true).size(), 0u);
    provider.signOut(account.id);
    EXPECT_FALSE(provider.hasCredential(account.id));
    EXPECT_FALSE(CloudAccountStore::account("webdav", account.id));
    // Takes the in-memory replacements out again, as both are process-wide.
    KeychainStore::setSharedForTesting(nullptr);
    UserDefaults::setStandardForTesting(nullptr);
}
