#include <gtest/gtest.h>

#include "PyFTPServer.hpp"
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"
#include "support/DesktopKeyringTest.hpp"

namespace tessaly {
namespace {

// The standard provider end to end: the credential in the desktop keyring, the account in
// the settings, a real server.
using FTPProviderKeyring = testsupport::DesktopKeyringTest;

TEST_F(FTPProviderKeyring, ConnectWorkSignOut) {
    testing::PyFTPServer server;
    server.put("db.kdbx", "bytes");
    FTPCloudProvider provider;
    FTPConnectionConfiguration configuration{server.url(), server.user(),
                                             SecureString(server.password().begin(), server.password().end()), true};
    CloudAccount account = provider.connect(configuration);
    EXPECT_EQ(CloudAccountStore::accounts("ftp"), std::vector<CloudAccount>{account});
    auto stored = CloudCredentialKeychain::load("ftp", account.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(FTPCredential::decodeJSON(ByteView(stored->data(), stored->size()))->username, server.user());
    EXPECT_TRUE(provider.hasCredential(account.id));
    EXPECT_EQ(provider.metadata(account.id, "/db.kdbx").size, 5);

    provider.signOut(account.id);
    EXPECT_FALSE(provider.hasCredential(account.id));
    EXPECT_TRUE(CloudAccountStore::accounts("ftp").empty());
    // Signing out again, with nothing left, is harmless.
    provider.signOut(account.id);
}

}  // namespace
}  // namespace tessaly
