#pragma once

#include <memory>
#include <string_view>

#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {

enum class KeychainAccessControl {
    none,
    // Readable only after a biometric check against the identities enrolled at store time.
    biometryCurrentSet,
};

// Generic-password items by service, account and access group, over a secret backend.
// Biometry-bound items pass the biometric check before their secret is read: a context
// that has just passed it is used as it is; otherwise the check is run here, unless the
// context forbids interaction.
class KeychainStore {
public:
    // The one group of the application and the AutoFill provider, used when none is named.
    static constexpr std::string_view defaultAccessGroup = "ZP3K8V2M6H.qx.lume.calvento.sharedkeychain";

    // The prompt's text when a read must check itself and its context names no reason;
    // the only protected items are the keys that unlock databases.
    static constexpr std::string_view defaultPromptReason = "Unlock your password database";

    explicit KeychainStore(std::shared_ptr<SecretBackend> backend,
                           std::shared_ptr<AuthenticationBackend> authentication = nullptr);

    OSStatus add(const KeychainItemKey& key, ByteView secret, KeychainAccessControl access);
    // A plain item, stored over any item of that key in one step.
    OSStatus replace(const KeychainItemKey& key, ByteView secret);
    // context may be null: a fresh one is used, which may prompt.
    OSStatus copyData(const KeychainItemKey& key, AuthenticationContext* context, SecureBytes& out);
    // Reads the attributes only; interactionNotAllowed when the item exists but its use would
    // need the user and the context forbids asking.
    OSStatus copyAttributes(const KeychainItemKey& key, const AuthenticationContext* context);
    OSStatus remove(const KeychainItemKey& key);

    // The process's store (the desktop keyring), or a test's.
    static std::shared_ptr<KeychainStore> shared();
    static void setSharedForTesting(std::shared_ptr<KeychainStore> store);

private:
    std::shared_ptr<AuthenticationBackend> authentication() const;
    OSStatus passBiometricGate(const std::string& binding, AuthenticationContext& context);

    std::shared_ptr<SecretBackend> backend_;
    std::shared_ptr<AuthenticationBackend> authentication_;
};

}  // namespace tessaly
