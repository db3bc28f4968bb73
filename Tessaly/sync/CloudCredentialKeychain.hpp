#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {

// One keychain item per cloud account holding the provider's opaque credential body.
// Reads report absence for every failure; nothing here throws.
struct CloudCredentialKeychain {
    static constexpr std::string_view servicePrefix = "qx.lume.calvento.cloud-token.";

    // The build setting CALVENTO_CLOUD_KEYCHAIN_ACCESS_GROUP, trimmed; none when blank.
    static std::optional<std::string> accessGroup();
    static std::optional<std::string> accessGroupFrom(std::string_view configured);

    // The item of an account; without a group the item carries no group attribute.
    static KeychainItemKey itemKey(std::string_view providerId, std::string_view accountId);
    static KeychainItemKey itemKey(std::string_view providerId, std::string_view accountId,
                                   const std::optional<std::string>& group);

    static std::optional<SecureBytes> load(std::string_view providerId, std::string_view accountId);
    // Stores over an earlier credential in one step, so a failed store keeps the old one.
    static bool save(ByteView credential, std::string_view providerId, std::string_view accountId);
    // True once no credential is stored: removed, or there was none.
    static bool remove(std::string_view providerId, std::string_view accountId);

    // The sign-out every provider shares: the credential goes (whether or not there was
    // one), then the account leaves the stored list. False: the keyring kept the
    // credential, and the account stays listed.
    static bool signOut(std::string_view providerId, std::string_view accountId);
};

}  // namespace tessaly
