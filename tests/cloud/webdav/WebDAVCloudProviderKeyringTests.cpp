/*
 * Follows one WebDAV account through its whole life with the real stores: connect, use, reconnect
 * and sign out. Each step is checked through the provider and also directly in the credential and
 * account stores, so a provider that merely remembered things in memory would not pass. A second
 * provider object stands beside the first to show that both work from the stored state.
 */
#include <gtest/gtest.h>

#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"
#include "support/ApacheDAVServer.hpp"
#include "support/DesktopKeyringTest.hpp"

using namespace tessaly;

namespace {

// The standard stores end to end: the credential in the desktop keyring, the account in the
// settings, a real server.
class WebDAVProviderKeyring : public testsupport::DesktopKeyringTest {
protected:
    static WebDAVCloudProvider makeProvider() {
        return WebDAVCloudProvider(WebDAVClient(WebDAVClient::makeSessionTransport()),
                                   WebDAVCloudProvider::keychainStores());
    }
};

}  // namespace

TEST_F(WebDAVProviderKeyring, ConnectWorkReconnectSignOut) {
    using Server = testsupport::ApacheDAVServer;
    Server apache;
    apache.put("db.kdbx", "bytes");
    auto provider = makeProvider();
    // The last value permits unencrypted HTTP, which the address of this server needs.
    WebDAVConnectionConfiguration configuration{apache.davAddress(), Server::user, Server::password, true};
    CloudAccount account = provider.connect(configuration);
    EXPECT_EQ(CloudAccountStore::accounts("webdav"), std::vector<CloudAccount>{account});
    auto stored = CloudCredentialKeychain::load("webdav", account.id);
    ASSERT_TRUE(stored);
    auto credential = WebDAVCredential::decoded(*stored);
    EXPECT_EQ(credential.serverURL, apache.davAddress());
    EXPECT_EQ(credential.username, Server::user);
    EXPECT_EQ(credential.password, SecureString(Server::password));
    // The size is that of the content "bytes", so the answer came from the server with the stored
    // credential.
    EXPECT_EQ(provider.metadata(account.id, "/db.kdbx").size, 5);

    // Another provider object, as in another process, finds the same credential.
    auto other = makeProvider();
    EXPECT_TRUE(other.hasCredential(account.id));
    EXPECT_EQ(other.listFiles(account.id, std::nullopt, std::nullopt, false).size(), 1u);

    // Connecting again keeps one account and one credential.
    EXPECT_EQ(provider.connect(configuration).id, account.id);
    EXPECT_EQ(CloudAccountStore::accounts("webdav").size(), 1u);

    provider.signOut(account.id);
    EXPECT_FALSE(CloudCredentialKeychain::load("webdav", account.id));
    // The sign-out went through the first provider, yet the second must notice it at once, so it
    // may not keep a credential of its own from the earlier calls.
    EXPECT_FALSE(other.hasCredential(account.id));
    EXPECT_TRUE(CloudAccountStore::accounts("webdav").empty());
    // With the credential gone the call must fail as not authenticated, which tells the caller to
    // connect again.
    try {
        other.metadata(account.id, "/db.kdbx");
        ADD_FAILURE() << "a signed-out account still reached the server";
    } catch (const CloudProviderError& error) {
        EXPECT_EQ(error.code(), CloudProviderErrorCode::notAuthenticated);
    }
    provider.signOut(account.id);  // nothing left: harmless
}
