/*
 * Both functions look under the account made from the reference's id first, then under the one
 * made from its legacy file name, if it has one.
 */
#include "Tessaly/storage/StoredCompositeKey.hpp"

namespace tessaly {

SymmetricKey loadStoredCompositeKey(const DatabaseReference& reference, const AuthenticatedBiometricContext& context) {
    // Checked first because both lookups below dereference the context.
    if (!context.context) throw KeychainService::KeychainError::retrieveFailed(KeychainStatus::param);
    try {
        return KeychainService::retrieveCompositeKey(KeychainService::compositeKeyAccount(reference.id),
                                                     *context.context);
    } catch (const KeychainService::KeychainError& error) {
        // Without a legacy name, itemNotFound itself reaches the caller. The legacy lookup runs
        // after this handler, so its own error is what the caller sees if it fails too.
        if (error.status() != KeychainStatus::itemNotFound || !reference.legacyKeychainFilename) throw;
    }
    auto legacy = KeychainService::compositeKeyAccount(*reference.legacyKeychainFilename);
    return KeychainService::retrieveCompositeKey(legacy, *context.context);
}

bool hasStoredCompositeKey(const DatabaseReference& reference) {
    if (KeychainService::exists(KeychainService::compositeKeyAccount(reference.id))) return true;
    return reference.legacyKeychainFilename &&
           KeychainService::exists(KeychainService::compositeKeyAccount(*reference.legacyKeychainFilename));
}

}  // namespace tessaly
