/*
 * Keeps composite keys in the keychain under account names built from a database identifier or an
 * older file name. Storing replaces the item and binds it to biometrics, and reading passes the
 * caller's authentication context on to the keychain. Failed stores and reads become typed errors
 * that carry the keychain's status.
 */
#include "Tessaly/model/KeychainService.hpp"

#include "Tessaly/platform/keychain/KeychainStore.hpp"

namespace tessaly::KeychainService {
namespace {

// Storing, reading, checking and removing all build their key here, so they address the same item.
KeychainItemKey itemKey(std::string_view account) {
    // No group is named, so the default group of both processes applies.
    return {std::string(service), std::string(account), std::string(KeychainStore::defaultAccessGroup)};
}

}  // namespace

KeychainError KeychainError::storeFailed(OSStatus status) {
    return {KeychainErrorCode::storeFailed, status, "Keychain store failed (status " + std::to_string(status) + ")"};
}

KeychainError KeychainError::retrieveFailed(OSStatus status) {
    return {KeychainErrorCode::retrieveFailed, status,
            "Keychain retrieve failed (status " + std::to_string(status) + ")"};
}

KeychainError KeychainError::accessControlFailed() {
    return {KeychainErrorCode::accessControlFailed, 0, "Failed to create biometric access control"};
}

std::string compositeKeyAccount(const Uuid& databaseID) { return "compositeKey:" + databaseID.string(); }

// The name goes in unchanged, so callers must pass the spelling the item was stored under.
std::string compositeKeyAccount(std::string_view legacyKeychainFileName) {
    return "compositeKey:" + std::string(legacyKeychainFileName);
}

void store(const SymmetricKey& key, std::string_view account) {
    // Removal comes before both steps that can throw, so a failed store does not leave the earlier
    // key in use.
    remove(account);
    // The binding needs an enrolled biometric identity; without one no key is stored.
    AuthenticationContext context;
    if (!context.canEvaluatePolicy(AuthPolicy::deviceOwnerAuthenticationWithBiometrics)) {
        throw KeychainError::accessControlFailed();
    }
    auto secret = wipingCopy(key.bytes());
    OSStatus status = KeychainStore::shared()->add(itemKey(account), secret, KeychainAccessControl::biometryCurrentSet);
    if (status != KeychainStatus::success) throw KeychainError::storeFailed(status);
}

SymmetricKey retrieveCompositeKey(std::string_view account, AuthenticationContext& context) {
    SecureBytes bytes;
    OSStatus status = KeychainStore::shared()->copyData(itemKey(account), &context, bytes);
    if (status != KeychainStatus::success) throw KeychainError::retrieveFailed(status);
    return SymmetricKey(bytes);
}

bool exists(std::string_view account) {
    AuthenticationContext context;
    // Without this, looking up a protected item could bring up a prompt.
    context.setInteractionNotAllowed(true);
    OSStatus status = KeychainStore::shared()->copyAttributes(itemKey(account), &context);
    // The last two statuses mean that an item is there but needs authentication, so they count as
    // present.
    return status == KeychainStatus::success || status == KeychainStatus::interactionNotAllowed ||
           status == KeychainStatus::authFailed;
}

void remove(std::string_view account) { KeychainStore::shared()->remove(itemKey(account)); }

}  // namespace tessaly::KeychainService
