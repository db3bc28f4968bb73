/*
 * Drives the FTP and WebDAV connect forms' view models without widgets, against fake connectors
 * and a fake Nextcloud sign-in, and checks the message, the busy flag and what reaches the
 * connector. Work the models start waits in hand-run queues, so a test can look at a form while an
 * attempt is in flight and then finish it with settle(). A refused form must show its message at
 * once and start neither a worker task nor a sign-in. Fixtures hand out pointers and callbacks
 * into themselves and must outlive their model. The last test checks which form, if any, a
 * provider gets.
 */
#include <gtest/gtest.h>

#include "CloudTestSupport.hpp"
#include "Tessaly/ui/cloud/ConnectViewModels.hpp"

using namespace tessaly;
using namespace cloudtest;

namespace {

// Holds the queues a view model is given and the accounts reported back. The model receives the
// addresses of mainQueue and workers, so the fixture must stay in place until the model is gone;
// declaring it first ensures that, as locals are destroyed in reverse order.
struct FormFixture {
    ManualMainQueue mainQueue;
    StepWorkers workers;
    std::vector<CloudAccount> connected;
    // Captures this, so a copied fixture would still push into the connected list of the one it
    // was copied from.
    ConnectedHandler onConnected = [this](const CloudAccount& a) { connected.push_back(a); };
    // Alternates between workers and main queue until both are empty, since a finished task may
    // post to the main queue and a callback there may start more work. Work that kept queuing
    // itself would make this loop for ever.
    void settle() {
        while (!workers.tasks.empty() || mainQueue.pendingCount() > 0) {
            workers.runAll();
            mainQueue.runUntilIdle();
        }
    }
};

// Wraps the error in an exception_ptr so that a table row can hold it and the fake connector can
// throw it later with its type intact.
std::exception_ptr providerError(CloudProviderErrorCode code) {
    return std::make_exception_ptr(CloudProviderError(code));
}

}  // namespace

// Each row fills a fresh form and presses Connect once. Some rows break more than one rule and so
// fix which message wins: the blank address comes before the missing user and password, and a
// wrong scheme comes before the toggle being off.
TEST(FTPConnectFormTest, Messages) {
    struct Case {
        const char* name;
        const char* address;
        const char* user;
        const char* password;
        bool allow;
        std::optional<std::string> message;  // none: the connector was asked
    };
    // A username of one space counts as missing, while a password of two spaces is accepted: the
    // first is trimmed, the second goes out as typed. An address without a scheme passes here,
    // though the WebDAV form refuses one.
    const std::vector<Case> cases = {
        {"blank address first", "   ", "", "", true, "Enter the FTP server address."},
        {"no user", "ftp://nas.local/db", " ", "pw", true, "Enter your username."},
        {"no password", "ftp://nas.local/db", "bob", "", true, "Enter your password."},
        {"permission off", "ftp://nas.local/db", "bob", "pw", false,
         "FTP is not encrypted. Turn on Allow Unencrypted FTP to connect."},
        {"other scheme, toggle off", "sftp://nas.local", "bob", "pw", false, "The server address must start with ftp://."},
        {"other scheme, toggle on", "sftp://nas.local", "bob", "pw", true, "The server address must start with ftp://."},
        {"scheme only", "ftp://", "bob", "pw", true, "The server address is not a valid URL."},
        {"no scheme is accepted", "nas.local/db", "bob", "pw", true, std::nullopt},
        {"spaces password accepted", " ftp://nas.local ", " bob ", "  ", true, std::nullopt},
    };
    for (const auto& c : cases) {
        FormFixture f;
        auto connector = std::make_shared<FakeFTPConnector>();
        auto model = FTPConnectViewModel::make(connector, {&f.mainQueue, &f.workers});
        model->setServerURL(c.address);
        model->setUsername(c.user);
        model->setPassword(c.password);
        model->setAllowsUnencryptedFTP(c.allow);
        model->connect(f.onConnected);
        // A refusal is settled inside connect() itself: the message is there before a queue has
        // run, and the workers got no task.
        if (c.message) {
            EXPECT_EQ(model->errorMessage(), c.message) << c.name;
            EXPECT_FALSE(model->isConnecting()) << c.name;
            EXPECT_TRUE(f.workers.tasks.empty()) << c.name << ": no network";
            continue;
        }
        // Checked before settle(), while the task is still queued; later the flag would say
        // nothing about the attempt in flight.
        EXPECT_TRUE(model->isConnecting()) << c.name;
        f.settle();
        // Has to be an ASSERT, because the next line reads element 0, which does not exist if the
        // connector was not asked. A failure leaves the whole test, so the later rows do not run.
        ASSERT_EQ(connector->configurations.size(), 1u) << c.name;
        const auto& sent = connector->configurations[0];
        EXPECT_EQ(sent.password, SecureString(c.password)) << c.name << ": sent as typed";
        EXPECT_EQ(sent.serverURL, std::string(c.address).find(' ') == 0 ? "ftp://nas.local" : c.address) << c.name;
        EXPECT_EQ(sent.username, "bob") << c.name;
        EXPECT_EQ(model->username(), c.user) << c.name << ": the field keeps what was typed";
        EXPECT_EQ(f.connected.size(), 1u) << c.name;
        EXPECT_EQ(model->errorMessage(), std::nullopt) << c.name;
    }
}

// Covers errors thrown by the connector while the workers run. A rejected login and a missing
// folder get FTP wording; an unknown error and networkUnavailable show the error's own text.
TEST(FTPConnectFormTest, ConnectorFailuresDoublePressAndAClosedForm) {
    const std::vector<std::pair<std::exception_ptr, std::string>> failures = {
        {providerError(CloudProviderErrorCode::notAuthenticated), "The FTP username or password was rejected."},
        {providerError(CloudProviderErrorCode::fileNotFound), "The FTP server has no folder at this path."},
        {std::make_exception_ptr(CloudProviderError::unknown("421 busy")), "421 busy"},
        {providerError(CloudProviderErrorCode::networkUnavailable),
         CloudProviderError(CloudProviderErrorCode::networkUnavailable).what()},
    };
    for (const auto& [error, text] : failures) {
        FormFixture f;
        auto connector = std::make_shared<FakeFTPConnector>();
        // The init capture copies the exception_ptr into the lambda, as C++17 does not let a
        // lambda capture a structured binding by name. The return type is spelled out because a
        // body that only throws would be deduced as void.
        connector->answer = [error = error](const FTPConnectionConfiguration&) -> CloudAccount {
            std::rethrow_exception(error);
        };
        auto model = FTPConnectViewModel::make(connector, {&f.mainQueue, &f.workers});
        model->setServerURL("ftp://nas.local");
        model->setUsername("bob");
        model->setPassword("pw");
        model->setAllowsUnencryptedFTP(true);
        model->connect(f.onConnected);
        // The second press comes while the first attempt is still queued, since nothing has run
        // the workers yet. It must be dropped, not lined up behind the first.
        model->connect(f.onConnected);
        EXPECT_EQ(f.workers.tasks.size(), 1u) << "one attempt for two presses";
        f.settle();
        EXPECT_EQ(model->errorMessage(), text);
        EXPECT_FALSE(model->isConnecting());
        EXPECT_TRUE(f.connected.empty());
    }
    // The form closes while connecting: the attempt finishes, nobody is called back.
    FormFixture f;
    auto connector = std::make_shared<FakeFTPConnector>();
    auto model = FTPConnectViewModel::make(connector, {&f.mainQueue, &f.workers});
    model->setServerURL("ftp://nas.local");
    model->setUsername("bob");
    model->setPassword("pw");
    model->setAllowsUnencryptedFTP(true);
    model->connect(f.onConnected);
    // Drops the test's only reference with the task still queued. The connector must still get its
    // one configuration, so the task may not depend on a living model, and the result must not
    // reach onConnected.
    model.reset();
    f.settle();
    EXPECT_EQ(connector->configurations.size(), 1u);
    EXPECT_TRUE(f.connected.empty());
}

// MARK: WebDAV

namespace {

// Adds what the WebDAV model needs from outside: the connector, the sign-in, the browser and the
// user ID lookup. browserStarts and userID are read when the callbacks run, so a test may change
// them even after make().
struct WebDAVFixture : FormFixture {
    std::shared_ptr<FakeWebDAVConnector> connector = std::make_shared<FakeWebDAVConnector>();
    std::shared_ptr<FakeSignIn> signIn = std::make_shared<FakeSignIn>();
    std::vector<std::string> opened;
    bool browserStarts = true;
    std::optional<std::string> userID;
    int userIDCalls = 0;

    // Builds a model wired to this fixture through lambdas that capture this. The one signIn
    // object would serve a second model as well and mix up their records, so a fixture should make
    // one model.
    std::shared_ptr<WebDAVConnectViewModel> make() {
        WebDAVConnectViewModel::Environment environment;
        environment.mainQueue = &mainQueue;
        environment.workers = &workers;
        environment.openInBrowser = [this](const URL& page) {
            opened.push_back(page.string());
            return browserStarts;
        };
        // Keeps the opener the model supplies, so a test can play the sign-in's part and call it
        // to show a login page.
        environment.makeSignIn = [this](BrowserOpener opener) {
            signIn->opener = std::move(opener);
            return signIn;
        };
        // Counts the calls and ignores the credential. An empty result stands for a server that
        // gave no user ID.
        environment.userID = [this](const NextcloudLoginFlow::Credential&) {
            ++userIDCalls;
            return userID;
        };
        return WebDAVConnectViewModel::make(connector, std::move(environment));
    }
};

// Takes only addresses that parse, since the parse result is dereferenced directly. The fixed
// password is the one the Nextcloud test expects to see sent.
NextcloudLoginFlow::Credential credential(const std::string& server, const std::string& login) {
    return {*URL::parse(server), login, SecureString("app-pass")};
}

}  // namespace

TEST(WebDAVConnectFormTest, ManualRoadMessages) {
    struct Case {
        const char* name;
        const char* address;
        const char* user;
        const char* password;
        bool allow;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"blank address before the user", "  ", "", "", false, "Enter the WebDAV server address."},
        {"no user", "https://dav.example/", "", "pw", false, "Enter your username."},
        {"no password", "https://dav.example/", "bob", "", false, "Enter your password."},
        {"http with the toggle off", "http://nas.local/dav/", "bob", "pw", false,
         "Turn on Allow Unencrypted HTTP in Advanced to use an http:// server address."},
        {"bare host", "nas.local", "bob", "pw", true, "The server address must start with https://."},
        {"other scheme", "ftp://nas.local", "bob", "pw", true, "The server address must start with https://."},
        {"capital scheme passes", "HTTPS://Dav.Example/", "bob", "pw", false, std::nullopt},
        {"http with the toggle on", "http://nas.local/dav/", "bob", "pw", true, std::nullopt},
        {"scheme only reaches the connector", "https://", "bob", "  ", false, std::nullopt},
    };
    for (const auto& c : cases) {
        WebDAVFixture f;
        auto model = f.make();
        model->setServerURL(c.address);
        model->setUsername(c.user);
        model->setPassword(c.password);
        model->setAllowsUnencryptedHTTP(c.allow);
        model->connect(f.onConnected);
        if (c.message) {
            EXPECT_EQ(model->errorMessage(), c.message) << c.name;
            EXPECT_FALSE(model->isConnecting()) << c.name;
            EXPECT_TRUE(f.workers.tasks.empty()) << c.name;
            continue;
        }
        EXPECT_TRUE(model->isConnecting()) << c.name;
        f.settle();
        ASSERT_EQ(f.connector->configurations.size(), 1u) << c.name;
        // Compares the whole configuration, so the toggle's value is checked along with the
        // address, user and password. A password of two spaces must arrive as two spaces.
        EXPECT_EQ(f.connector->configurations[0],
                  (WebDAVConnectionConfiguration{c.address, "bob", SecureString(c.password), c.allow}))
            << c.name << ": the address is not lower-cased";
        EXPECT_EQ(f.connected.size(), 1u) << c.name;
    }
}

// Only the rejected login gets WebDAV wording here. fileNotFound shows the error's own text,
// unlike on the FTP form, and so does an unknown error.
TEST(WebDAVConnectFormTest, ConnectorFailures) {
    const std::vector<std::pair<std::exception_ptr, std::string>> failures = {
        {providerError(CloudProviderErrorCode::notAuthenticated), "The WebDAV username or password was rejected."},
        {providerError(CloudProviderErrorCode::fileNotFound), CloudProviderError(CloudProviderErrorCode::fileNotFound).what()},
        {std::make_exception_ptr(CloudProviderError::unknown("The server address is not a valid URL.")),
         "The server address is not a valid URL."},
    };
    for (const auto& [error, text] : failures) {
        WebDAVFixture f;
        f.connector->answer = [error = error](const WebDAVConnectionConfiguration&) -> CloudAccount {
            std::rethrow_exception(error);
        };
        auto model = f.make();
        model->setServerURL("https://dav.example/");
        model->setUsername("bob");
        model->setPassword("pw");
        model->connect(f.onConnected);
        // Presses the other button while the manual attempt is queued. Both roads share one busy
        // state, so no sign-in may start.
        model->signInWithNextcloud(f.onConnected);
        EXPECT_TRUE(f.signIn->servers.empty()) << "one attempt at a time";
        f.settle();
        EXPECT_EQ(model->errorMessage(), text);
        EXPECT_FALSE(model->isConnecting());
    }
}

TEST(WebDAVConnectFormTest, NextcloudAddressMessages) {
    struct Case {
        const char* address;
        bool allow;
        std::optional<std::string> message;
    };
    const std::string insecure = "Turn on Allow Unencrypted HTTP in Advanced to use an http:// server address.";
    const std::vector<Case> cases = {
        {"  ", false, "Enter the Nextcloud server address."},
        {"http://cloud.local", false, insecure},
        {"ftp://cloud.local", true, insecure},
        {"ftp://cloud.local", false, insecure},
        {"cloud.local", false, "The server address is not a valid URL."},
        {"https://", false, "The server address is not a valid URL."},
        {"http://cloud.local", true, std::nullopt},
        {"https://cloud.example/nc", false, std::nullopt},
    };
    for (const auto& c : cases) {
        WebDAVFixture f;
        auto model = f.make();
        model->setServerURL(c.address);
        model->setAllowsUnencryptedHTTP(c.allow);
        model->signInWithNextcloud(f.onConnected);
        EXPECT_EQ(model->errorMessage(), c.message) << c.address;
        // A row without a message must be busy with one sign-in started; a row with a message must
        // be idle with none.
        EXPECT_EQ(model->isConnecting(), !c.message) << c.address;
        EXPECT_EQ(f.signIn->servers.size(), c.message ? 0u : 1u) << c.address;
    }
    WebDAVFixture f;
    auto model = f.make();
    // The button's state follows the address as it is set, without a press: a space and a line
    // break count as blank.
    model->setServerURL(" \n");
    EXPECT_FALSE(model->canSignInWithNextcloud());
    model->setServerURL("https://cloud.example");
    EXPECT_TRUE(model->canSignInWithNextcloud());
}

// The files address is the server address, one slash whether or not it ended in one,
// remote.php/dav/files/, and the user as a single path segment. Inside that segment / and % are
// escaped: ../admin becomes ..%2Fadmin and stays one segment instead of stepping up a folder, and
// 50% becomes 50%25. The @ stays as it is.
TEST(WebDAVConnectFormTest, NextcloudFilesAddress) {
    struct Case {
        const char* server;
        const char* user;
        const char* address;
    };
    const std::vector<Case> cases = {
        {"https://cloud.example/", "alice", "https://cloud.example/remote.php/dav/files/alice/"},
        {"https://cloud.example/nc/", "alice", "https://cloud.example/nc/remote.php/dav/files/alice/"},
        {"https://cloud.example:8443/nc", "alice", "https://cloud.example:8443/nc/remote.php/dav/files/alice/"},
        {"https://cloud.example/", "Alice Smith", "https://cloud.example/remote.php/dav/files/Alice%20Smith/"},
        {"https://cloud.example/", "a@b.example", "https://cloud.example/remote.php/dav/files/a@b.example/"},
        {"https://cloud.example/", "../admin", "https://cloud.example/remote.php/dav/files/..%2Fadmin/"},
        {"https://cloud.example/", "x/y", "https://cloud.example/remote.php/dav/files/x%2Fy/"},
        {"https://cloud.example/", "50%", "https://cloud.example/remote.php/dav/files/50%25/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebDAVConnectViewModel::nextcloudWebDAVURL(*URL::parse(c.server), c.user).string(), c.address)
            << c.user;
    // Escaping would change nothing in these three, yet none names a folder of its own: . and ..
    // mean the current and the parent folder, and an empty name adds no segment. They must throw
    // instead.
    for (const char* refused : {".", "..", ""}) {
        try {
            WebDAVConnectViewModel::nextcloudWebDAVURL(*URL::parse("https://cloud.example/"), refused);
            ADD_FAILURE() << refused;
        } catch (const CloudProviderError& error) {
            EXPECT_STREQ(error.what(), "The server's sign-in response was not understood.");
        }
    }
}

// The user ID names the folder while the login name stays the username. The steps follow the road
// in order: the sign-in starts, its page opens, a credential is granted, the user ID is looked up
// and the connector is asked.
TEST(WebDAVConnectFormTest, NextcloudRoadUsesTheUserIDAndKeepsTheLoginName) {
    struct Case {
        std::optional<std::string> userID;
        const char* folder;
    };
    // Without a user ID the login name takes its place, so Alice Smith appears in the path as
    // Alice%20Smith, while the username sent keeps its space.
    for (const auto& c : std::vector<Case>{{"u-4711", "u-4711"}, {std::nullopt, "Alice%20Smith"}}) {
        WebDAVFixture f;
        f.userID = c.userID;
        auto model = f.make();
        model->setServerURL(" https://cloud.example/nc ");
        model->setUsername("ignored");
        model->signInWithNextcloud(f.onConnected);
        ASSERT_EQ(f.signIn->servers.size(), 1u);
        // The typed address loses its outer spaces and gains a final slash before the sign-in gets
        // it.
        EXPECT_EQ(f.signIn->servers[0].string(), "https://cloud.example/nc/");
        // The browser page shows in the wait dialog while the user signs in.
        ASSERT_TRUE(f.signIn->opener(*URL::parse("https://cloud.example/nc/login/v2/flow/abc")));
        EXPECT_EQ(model->loginPage(), "https://cloud.example/nc/login/v2/flow/abc");
        EXPECT_TRUE(model->reopenLoginPage());
        // One opening comes from the opener call above, the other from reopenLoginPage().
        EXPECT_EQ(f.opened.size(), 2u);
        // The model handles the grant on the spot: the page is cleared before a queue is run, but
        // the busy flag stays up until the connector has answered.
        f.signIn->grant(credential("https://cloud.example/nc/", "Alice Smith"));
        EXPECT_EQ(model->loginPage(), std::nullopt);
        EXPECT_TRUE(model->isConnecting()) << "the connector's probe follows";
        f.settle();
        EXPECT_EQ(f.userIDCalls, 1);
        ASSERT_EQ(f.connector->configurations.size(), 1u);
        const auto& sent = f.connector->configurations[0];
        EXPECT_EQ(sent.serverURL, std::string("https://cloud.example/nc/remote.php/dav/files/") + c.folder + "/");
        // The username typed into the form, "ignored", must not be sent; name and password both
        // come from the credential.
        EXPECT_EQ(sent.username, "Alice Smith");
        EXPECT_EQ(sent.password, SecureString("app-pass"));
        EXPECT_EQ(f.connected.size(), 1u);
        EXPECT_FALSE(model->isConnecting());
        EXPECT_EQ(model->errorMessage(), std::nullopt);
    }
}

// Each block has its own fixture, so a sign-in left waiting in one does not touch the next.
TEST(WebDAVConnectFormTest, NextcloudCancelFailureAndBrowserProblems) {
    // Cancel while the browser is open: no message, nothing connected.
    {
        WebDAVFixture f;
        auto model = f.make();
        model->setServerURL("https://cloud.example");
        model->signInWithNextcloud(f.onConnected);
        model->cancelSignIn();
        EXPECT_FALSE(model->isConnecting());
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        model->cancelSignIn();  // nothing waiting: nothing happens
        EXPECT_TRUE(f.connected.empty());
    }
    // The sign-in fails: its own text.
    {
        WebDAVFixture f;
        auto model = f.make();
        model->setServerURL("https://cloud.example");
        model->signInWithNextcloud(f.onConnected);
        f.signIn->fail(std::make_exception_ptr(CloudProviderError::unknown("This sign-in link expired. Try connecting again.")));
        EXPECT_EQ(model->errorMessage(), "This sign-in link expired. Try connecting again.");
        EXPECT_FALSE(model->isConnecting());
    }
    // The browser cannot be started: the opener says so, the page is not shown.
    {
        WebDAVFixture f;
        // Makes openInBrowser return false. The opener must pass that on to the sign-in and leave
        // loginPage() empty.
        f.browserStarts = false;
        auto model = f.make();
        model->setServerURL("https://cloud.example");
        model->signInWithNextcloud(f.onConnected);
        EXPECT_FALSE(f.signIn->opener(*URL::parse("https://cloud.example/login")));
        EXPECT_EQ(model->loginPage(), std::nullopt);
    }
    // A form that goes while the browser is open ends the sign-in.
    {
        WebDAVFixture f;
        auto model = f.make();
        model->setServerURL("https://cloud.example");
        model->signInWithNextcloud(f.onConnected);
        // Checked first, as the false below would prove nothing if the sign-in had never been
        // waiting. No settle() runs in between, so destroying the model has to end the sign-in by
        // itself.
        ASSERT_TRUE(f.signIn->waiting);
        model.reset();
        EXPECT_FALSE(f.signIn->waiting);
        EXPECT_TRUE(f.connected.empty());
    }
    // The form closes while the connector works after the grant: the attempt ends quietly.
    {
        WebDAVFixture f;
        auto model = f.make();
        model->setServerURL("https://cloud.example");
        model->signInWithNextcloud(f.onConnected);
        // The order matters: the grant comes first, then the model goes, and only then does
        // settle() run what is queued.
        f.signIn->grant(credential("https://cloud.example/", "alice"));
        model.reset();
        f.settle();
        EXPECT_EQ(f.connector->configurations.size(), 1u) << "the provider stores the account anyway";
        EXPECT_TRUE(f.connected.empty());
    }
    // The advanced footer follows the toggle.
    WebDAVFixture f;
    auto model = f.make();
    EXPECT_EQ(model->advancedFooter(), "Keep this off unless your trusted local WebDAV server cannot use HTTPS.");
    // The footer reads the toggle's present value, so it changes without a press of Connect.
    model->setAllowsUnencryptedHTTP(true);
    EXPECT_EQ(model->advancedFooter(), "HTTP sends your WebDAV username, password, and database traffic without "
                                       "encryption. Only use it on a local network you trust.");
}

// No queue is run here: the form must be complete as soon as makeManualConnectForm() returns.
TEST(ManualConnectSheetTest, FormFollowsWhatTheProviderCanDo) {
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualClock clock;
    ManualScheduler scheduler(clock);
    // The transport throws cannotConnectToHost, so a request made while building a form would fail
    // instead of going out.
    ManualConnectEnvironment environment{&mainQueue, &workers, &scheduler, &clock, [](const URL&) { return true; },
                                         [](const HTTPRequest&, const CancellationToken&) -> HTTPResponse {
                                             throw URLError(URLErrorCode::cannotConnectToHost);
                                         }};
    auto webDAV = std::make_shared<WebDAVCloudProvider>(WebDAVClient(environment.transport), WebDAVCloudProvider::Stores{});
    auto first = makeManualConnectForm(webDAV, environment);
    auto second = makeManualConnectForm(webDAV, environment);
    ASSERT_TRUE(first.webDAV && second.webDAV);
    EXPECT_FALSE(first.ftp);
    // The form must talk to the very provider it was given. The cast turns the provider's pointer
    // into its WebDAVConnecting base, so that both sides have the same type.
    EXPECT_EQ(first.webDAV->connector().get(), static_cast<WebDAVConnecting*>(webDAV.get()));
    // Two calls with one provider give separate models and separate sign-ins, so a form opened
    // again starts with an empty address.
    EXPECT_NE(first.webDAV, second.webDAV);
    EXPECT_NE(first.webDAV->nextcloudSignIn(), second.webDAV->nextcloudSignIn());
    EXPECT_TRUE(second.webDAV->serverURL().empty());

    auto ftp = std::make_shared<FTPCloudProvider>(FTPCloudProvider::Environment{});
    auto ftpForm = makeManualConnectForm(ftp, environment);
    ASSERT_TRUE(ftpForm.ftp);
    EXPECT_EQ(ftpForm.ftp->connector().get(), static_cast<FTPConnecting*>(ftp.get()));

    // No provider, and a provider that supports neither form, both give an empty result rather
    // than an error.
    EXPECT_TRUE(makeManualConnectForm(nullptr, environment).isEmpty());
    EXPECT_TRUE(makeManualConnectForm(std::make_shared<ScriptedProvider>(), environment).isEmpty());
}
