/*
 * Keeps one credential per cloud account in the shared keychain store. Loading, saving and
 * removing all build their key through itemKey, so they meet on the same item only while the
 * prefix, both ids and the access group stay the same. The store's status codes end here: callers
 * see an optional or a bool. Sign-out joins the removal with the account list.
 */
#include "Tessaly/sync/CloudCredentialKeychain.hpp"

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/sync/CloudAccountStore.hpp"

#ifndef CALVENTO_CLOUD_KEYCHAIN_ACCESS_GROUP
#define CALVENTO_CLOUD_KEYCHAIN_ACCESS_GROUP ""
#endif

namespace tessaly {

std::optional<std::string> CloudCredentialKeychain::accessGroupFrom(std::string_view configured) {
    const auto group = unicode::trimmed(configured);
    if (group.empty()) return std::nullopt;
    return std::string(group);
}

std::optional<std::string> CloudCredentialKeychain::accessGroup() {
    return accessGroupFrom(CALVENTO_CLOUD_KEYCHAIN_ACCESS_GROUP);
}

KeychainItemKey CloudCredentialKeychain::itemKey(std::string_view providerId, std::string_view accountId,
                                                 const std::optional<std::string>& group) {
    // The provider is part of the service name and the account id stands apart: provider "webdav"
    // gives "qx.lume.calvento.cloud-token.webdav". Changing the prefix would leave items already
    // stored unreachable.
    return {std::string(servicePrefix) + std::string(providerId), std::string(accountId), group.value_or("")};
}

KeychainItemKey CloudCredentialKeychain::itemKey(std::string_view providerId, std::string_view accountId) {
    return itemKey(providerId, accountId, accessGroup());
}

std::optional<SecureBytes> CloudCredentialKeychain::load(std::string_view providerId, std::string_view accountId) {
    SecureBytes out;
    // A missing item and a failing keyring both come back as nullopt, so a caller cannot tell them
    // apart.
    if (KeychainStore::shared()->copyData(itemKey(providerId, accountId), nullptr, out) != KeychainStatus::success)
        return std::nullopt;
    return out;
}

bool CloudCredentialKeychain::save(ByteView credential, std::string_view providerId, std::string_view accountId) {
    return KeychainStore::shared()->replace(itemKey(providerId, accountId), credential) == KeychainStatus::success;
}

bool CloudCredentialKeychain::remove(std::string_view providerId, std::string_view accountId) {
    const auto status = KeychainStore::shared()->remove(itemKey(providerId, accountId));
    // An absent item counts as removed, so signOut still takes an account without a credential off
    // the list.
    return status == KeychainStatus::success || status == KeychainStatus::itemNotFound;
}

bool CloudCredentialKeychain::signOut(std::string_view providerId, std::string_view accountId) {
    // An account listed without its password would look signed out while the keyring still
    // holds it: the account goes only after the password.
    if (!remove(providerId, accountId)) return false;
    CloudAccountStore::remove(providerId, accountId);
    return true;
}

}  // namespace tessaly
