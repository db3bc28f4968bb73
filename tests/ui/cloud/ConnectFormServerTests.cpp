/*
 * Runs the connect forms from typed address to stored account: a worker lets the provider talk to
 * a server on loopback, and the result returns through the main queue to the form and the
 * connected handler. The tests then compare the form's message, the account list and the saved
 * credential. One fixture pumps workers and queue on the test's thread until both are empty; the
 * other puts the worker on its own thread and holds the keyring shut to look at the form in
 * between. Either way, the outcome of a connect can be read only once the queues are drained.
 */
#include <gtest/gtest.h>

#include <thread>

#include "CloudTestSupport.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"
#include "Tessaly/ui/cloud/ConnectViewModels.hpp"
#include "cloud/ftp/PyFTPServer.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/DesktopKeyringTest.hpp"
#include "support/GatedSecretBackend.hpp"
#include "support/ScriptedHTTPServer.hpp"

using namespace tessaly;
using namespace cloudtest;

namespace {

// The forms over the real providers (the desktop keyring, the stored account list) and
// real servers on loopback; the provider's work runs on the test's thread when settled.
class ConnectFormKeyring : public testsupport::DesktopKeyringTest {
protected:
    ManualMainQueue mainQueue;
    StepWorkers workers;
    // Must stay above the scheduler, which is built from it, because members are initialised in
    // declaration order.
    ManualClock clock;
    ManualScheduler scheduler{clock};
    std::vector<CloudAccount> connected;
    // Captures the fixture, so several forms in one test add to the same list.
    ConnectedHandler onConnected = [this](const CloudAccount& a) { connected.push_back(a); };

    // A worker task can post to the main queue and a queued callback can submit another task, so
    // one pass over each is not enough; the loop ends when both are empty. The clock is not moved
    // here.
    void settle() {
        while (!workers.tasks.empty() || mainQueue.pendingCount() > 0) {
            workers.runAll();
            mainQueue.runUntilIdle();
        }
    }
    // Uses the keychain stores because the tests read the saved credential back through
    // CloudCredentialKeychain.
    static std::shared_ptr<WebDAVCloudProvider> webDAVProvider() {
        return std::make_shared<WebDAVCloudProvider>(WebDAVClient(WebDAVClient::makeSessionTransport()),
                                                     WebDAVCloudProvider::keychainStores());
    }
};

}  // namespace

TEST_F(ConnectFormKeyring, FTPFormAgainstPyftpdlib) {
    tessaly::testing::PyFTPServer server;
    server.put("vault/db.kdbx", "bytes");
    auto provider = std::make_shared<FTPCloudProvider>();
    struct Case {
        std::string address;
        std::string password;
        std::optional<std::string> message;
    };
    // The order matters: both failures come before the success, since the loop expects an empty
    // account list after each failure. The first case has a good folder with a bad password, the
    // second a good password with a folder that was not created, and the third has both right.
    const std::vector<Case> cases = {
        {server.url("/vault/"), "wrong", "The FTP username or password was rejected."},
        {server.url("/missing/"), server.password(), "The FTP server has no folder at this path."},
        {server.url("/vault/"), server.password(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a new form over the same provider, so no message or input carries over
        // from the case before.
        auto model = FTPConnectViewModel::make(provider, {&mainQueue, &workers});
        model->setServerURL(c.address);
        model->setUsername(server.user());
        model->setPassword(SecureString(c.password.begin(), c.password.end()));
        model->setAllowsUnencryptedFTP(true);
        model->connect(onConnected);
        settle();
        // Both sides are optionals, so the last case passes only if the form shows no message at
        // all.
        EXPECT_EQ(model->errorMessage(), c.message) << c.address;
        EXPECT_FALSE(model->isConnecting());
        if (c.message) {
            EXPECT_TRUE(CloudAccountStore::accounts("ftp").empty()) << "a failure stores nothing";
        }
    }
    // Fatal because the lines below read connected[0]. One account after three attempts also shows
    // that neither failure reached the handler.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(CloudAccountStore::accounts("ftp"), std::vector<CloudAccount>{connected[0]});
    auto stored = CloudCredentialKeychain::load("ftp", connected[0].id);
    ASSERT_TRUE(stored);
    auto credential = FTPCredential::decodeJSON(ByteView(stored->data(), stored->size()));
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->username, server.user());
    // The saved address keeps the folder and its trailing slash, not just the host.
    EXPECT_EQ(credential->serverURL, server.url("/vault/"));
}

TEST_F(ConnectFormKeyring, WebDAVFormAgainstApache) {
    testsupport::ApacheDAVServer server;
    server.put("db.kdbx", "bytes");
    auto provider = webDAVProvider();
    // The wrong password goes first, so the account list can still be checked for being empty.
    for (const std::string password : {"wrong", testsupport::ApacheDAVServer::password}) {
        // The fifth entry is the page opener that the Nextcloud tests fill in; this form signs in
        // with a typed password and leaves it empty.
        auto form = makeManualConnectForm(provider, {&mainQueue, &workers, &scheduler, &clock, {}, {}});
        ASSERT_TRUE(form.webDAV);
        auto& model = *form.webDAV;
        model.setServerURL(server.davAddress());
        model.setUsername(testsupport::ApacheDAVServer::user);
        model.setPassword(SecureString(password.begin(), password.end()));
        model.setAllowsUnencryptedHTTP(true);
        model.connect(onConnected);
        settle();
        if (password == "wrong") {
            EXPECT_EQ(model.errorMessage(), "The WebDAV username or password was rejected.");
            EXPECT_TRUE(CloudAccountStore::accounts("webdav").empty());
        } else {
            EXPECT_EQ(model.errorMessage(), std::nullopt);
        }
    }
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(CloudAccountStore::accounts("webdav"), std::vector<CloudAccount>{connected[0]});
    EXPECT_TRUE(provider->hasCredential(connected[0].id));
    // Only the account id is passed, so the provider has to find the address and password it
    // saved. The single entry is the file put on the server above.
    EXPECT_EQ(provider->listFiles(connected[0].id, std::nullopt, std::nullopt, false).size(), 1u);
}

TEST_F(ConnectFormKeyring, NextcloudGrantingAnApacheAddressInASubFolder) {
    testsupport::ApacheDAVServer apache;
    // Creates the folder the sign-in is expected to end in, below the Apache address.
    apache.put("remote.php/dav/files/alice/db.kdbx", "bytes");
    // Two servers share the roles: the scripted one handles the login and hands out the Apache
    // address with its password, and Apache serves the files.
    testsupport::ScriptedHTTPServer nextcloud(
        {"--dav-url", apache.davAddress(), "--app-password", testsupport::ApacheDAVServer::password});
    std::vector<std::string> opened;
    auto form = makeManualConnectForm(webDAVProvider(), {&mainQueue, &workers, &scheduler, &clock,
                                                         [&](const URL& page) {
                                                             // Recorded instead of shown in a browser, so the
                                                             // exact login page can be compared below.
                                                             opened.push_back(page.string());
                                                             return true;
                                                         },
                                                         {}});
    auto& model = *form.webDAV;
    model.setServerURL(nextcloud.origin() + "/granted");
    model.setAllowsUnencryptedHTTP(true);
    model.signInWithNextcloud(onConnected);
    settle();
    // The sub-folder of the typed address must survive: "/granted" leads to
    // "/granted/login/v2/flow/abc", and the page is opened once.
    EXPECT_EQ(opened, std::vector<std::string>{nextcloud.origin() + "/granted/login/v2/flow/abc"});
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    ASSERT_EQ(connected.size(), 1u) << model.errorMessage().value_or("");
    EXPECT_EQ(model.loginPage(), std::nullopt);
    // Apache knows no OCS: the login name names the files folder.
    auto stored = CloudCredentialKeychain::load("webdav", connected[0].id);
    ASSERT_TRUE(stored);
    auto credential = WebDAVCredential::decoded(ByteView(stored->data(), stored->size()));
    // What is saved is the granted address plus the user's files folder, not the address typed
    // into the form.
    EXPECT_EQ(credential.serverURL, apache.davAddress() + "remote.php/dav/files/alice/");
    EXPECT_EQ(credential.username, "alice");
}

TEST_F(ConnectFormKeyring, NextcloudUserIDDiffersFromALoginNameWithASpace) {
    // Login name and user id differ on purpose of the check below: a folder built from the wrong
    // one would show up in the saved address.
    testsupport::ScriptedHTTPServer nextcloud(
        {"--dav-self", "/granted/nc/", "--login-name", "Alice Smith", "--user-id", "u-4711"});
    auto form = makeManualConnectForm(webDAVProvider(), {&mainQueue, &workers, &scheduler, &clock,
                                                         [](const URL&) { return true; }, {}});
    auto& model = *form.webDAV;
    model.setServerURL(nextcloud.origin() + "/granted/");
    model.setAllowsUnencryptedHTTP(true);
    model.signInWithNextcloud(onConnected);
    settle();
    ASSERT_EQ(connected.size(), 1u) << model.errorMessage().value_or("");
    auto stored = CloudCredentialKeychain::load("webdav", connected[0].id);
    ASSERT_TRUE(stored);
    auto credential = WebDAVCredential::decoded(ByteView(stored->data(), stored->size()));
    // The address joins three parts: the server's origin, the "/granted/nc/" it reports for
    // itself, and the files folder named by the user id "u-4711".
    EXPECT_EQ(credential.serverURL, nextcloud.origin() + "/granted/nc/remote.php/dav/files/u-4711/");
    EXPECT_EQ(credential.username, "Alice Smith") << "Basic stays the login name";
}

namespace {

// A keyring that answers only when the test lets it, and the form's worker on a thread of
// its own, as the application runs it; the test's thread is the main thread.
class ConnectFormThreads : public ::testing::Test {
protected:
    // Both setters replace process-wide objects, so TearDown has to reset them or the next test
    // would work on this fixture's stores.
    void SetUp() override {
        UserDefaults::setStandardForTesting(defaults);
        KeychainStore::setSharedForTesting(std::make_shared<KeychainStore>(keyring));
    }
    void TearDown() override {
        KeychainStore::setSharedForTesting(nullptr);
        UserDefaults::setStandardForTesting(nullptr);
    }

    std::shared_ptr<InMemorySettingsStore> defaults = std::make_shared<InMemorySettingsStore>();
    std::shared_ptr<tessaly::testing::GatedSecretBackend> keyring = std::make_shared<tessaly::testing::GatedSecretBackend>();
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
};

}  // namespace

TEST_F(ConnectFormThreads, AConnectStoresItsPasswordOnAWorkerWhileTheFormAnswers) {
    using Call = tessaly::testing::GatedSecretBackend::Call;
    tessaly::testing::PyFTPServer server;
    server.put("vault/db.kdbx", "bytes");
    auto model = FTPConnectViewModel::make(std::make_shared<FTPCloudProvider>(), {&mainQueue, &workers});
    model->setServerURL(server.url("/vault/"));
    model->setUsername(server.user());
    model->setPassword(SecureString(server.password().begin(), server.password().end()));
    model->setAllowsUnencryptedFTP(true);
    std::vector<CloudAccount> connected;
    // Shut before the worker starts; otherwise the password could be written before the test has
    // looked at the form.
    keyring->close(Call::replace);
    model->connect([&](const CloudAccount& a) { connected.push_back(a); });
    // Started after connect, so the task is already in the pool when the thread begins to drain
    // it.
    std::jthread worker([this] { workers.runUntilIdle(); });
    // Once this returns true, the worker is held inside the write until the gate opens, which
    // gives the checks below a connect that is reliably still in progress.
    ASSERT_TRUE(keyring->waitForCaller(Call::replace)) << "asked on the main thread";
    EXPECT_TRUE(model->isConnecting());
    model->setAllowsUnencryptedFTP(false);  // the form answers meanwhile
    EXPECT_FALSE(model->allowsUnencryptedFTP());
    keyring->open(Call::replace);
    // Joining before draining ensures that whatever the worker posted is already in the main
    // queue. Draining first could find it empty and leave the form still connecting.
    worker.join();
    mainQueue.runUntilIdle();
    EXPECT_FALSE(model->isConnecting());
    EXPECT_FALSE(model->errorMessage());
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(CloudCredentialKeychain::load("ftp", connected[0].id));
    // The stored list must equal what the handler received, so the account is both saved and
    // reported exactly once.
    EXPECT_EQ(CloudAccountStore::accounts("ftp"), connected);
    EXPECT_EQ(keyring->callsOnMainThread(), 0);
}
