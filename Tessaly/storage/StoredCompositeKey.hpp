#pragma once

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

// The composite key kept for biometric unlock: under "compositeKey:" and the database's
// identifier, or, for databases added before identifiers named the item, under the legacy
// keychain file name.

// Reads the key with a context that already passed the biometric check, so no second prompt
// is shown. The legacy item is tried only when the identifier's item is missing; throws
// KeychainService::KeychainError otherwise.
SymmetricKey loadStoredCompositeKey(const DatabaseReference& reference, const AuthenticatedBiometricContext& context);

// Whether either item exists; never prompts.
bool hasStoredCompositeKey(const DatabaseReference& reference);

}  // namespace tessaly
