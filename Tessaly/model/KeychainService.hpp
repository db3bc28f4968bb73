#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/keychain/KeychainStatus.hpp"

namespace tessaly {

// Proof that the user has just authenticated: a keychain read handed this context needs
// no second prompt.
struct AuthenticatedBiometricContext {
    std::shared_ptr<AuthenticationContext> context;
};

// Stored composite keys for biometric unlock, one item per database, shared with the
// AutoFill provider through the default access group.
namespace KeychainService {

inline constexpr std::string_view service = "qx.lume.calvento";

enum class KeychainErrorCode { storeFailed, retrieveFailed, accessControlFailed };

class KeychainError : public TypedError<KeychainErrorCode> {
public:
    static KeychainError storeFailed(OSStatus status);
    static KeychainError retrieveFailed(OSStatus status);
    static KeychainError accessControlFailed();

    // The keychain's status; 0 for accessControlFailed.
    OSStatus status() const noexcept { return status_; }

private:
    KeychainError(KeychainErrorCode code, OSStatus status, std::string text)
        : TypedError(code, std::move(text)), status_(status) {}
    OSStatus status_;
};

// "compositeKey:" and the database identifier (upper-case), or a legacy keychain file name.
std::string compositeKeyAccount(const Uuid& databaseID);
std::string compositeKeyAccount(std::string_view legacyKeychainFileName);

// Replaces the account's item with the key, readable only after a biometric check against
// the identities enrolled now. Throws KeychainError.
void store(const SymmetricKey& key, std::string_view account);
// Throws KeychainError retrieveFailed with the keychain's status (-25300 when missing).
SymmetricKey retrieveCompositeKey(std::string_view account, AuthenticationContext& context);
// Never prompts, never throws.
bool exists(std::string_view account);
// Deleting a missing item is no error. (`delete` in other languages.)
void remove(std::string_view account);

}  // namespace KeychainService
}  // namespace tessaly
