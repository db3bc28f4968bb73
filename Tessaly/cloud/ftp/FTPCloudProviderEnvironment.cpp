/*
 * Fills the table of functions through which the FTP provider reaches its surroundings; a caller
 * can pass the constructor a different Environment instead.
 */
#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"
#include "Tessaly/sync/CloudCredentialKeychain.hpp"

namespace tessaly {

FTPCloudProvider::Environment FTPCloudProvider::standardEnvironment() {
    Environment environment;
    environment.client = FTPClient::standard();
    environment.now = [] { return Date::now(); };
    environment.makeScratchToken = [] { return FTPScratch::randomToken(); };
    // Load, save and sign-out must all use the same pair of provider id and account id, or a
    // stored credential would not be found again.
    environment.loadCredential = [](std::string_view accountId) {
        return CloudCredentialKeychain::load(providerID, accountId);
    };
    environment.saveCredential = [](ByteView credential, std::string_view accountId) {
        return CloudCredentialKeychain::save(credential, providerID, accountId);
    };
    environment.upsertAccount = [](const CloudAccount& account) { CloudAccountStore::upsert(account); };
    environment.signOut = [](std::string_view accountId) { return CloudCredentialKeychain::signOut(providerID, accountId); };
    return environment;
}

}  // namespace tessaly
