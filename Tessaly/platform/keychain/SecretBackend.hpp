#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/keychain/KeychainStatus.hpp"

namespace tessaly {

// Identifies one generic-password item.
struct KeychainItemKey {
    std::string service;
    std::string account;
    std::string accessGroup;  // empty: no group attribute (a search then matches any group)

    auto operator<=>(const KeychainItemKey&) const = default;
};

// What an item carries besides its secret.
struct KeychainItemAttributes {
    // Bound to the biometric enrolment current when it was stored (a digest of the token).
    std::optional<std::string> biometryBinding;
};

struct KeychainItem {
    KeychainItemAttributes attributes;
    SecureBytes secret;
};

// Raw storage of items: the Secret Service on the desktop, memory in tests. Access rules
// (the biometric gate) live above it, in KeychainStore.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // duplicateItem when an item of that key exists.
    virtual OSStatus add(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret) = 0;
    // Stores a plain item (no biometric binding) in one step, replacing an item of that key:
    // when it fails, an earlier item stays as it was.
    virtual OSStatus replace(const KeychainItemKey& key, ByteView secret) = 0;
    // With loadSecret false only the attributes are read (no unlock prompt).
    virtual OSStatus find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) = 0;
    virtual OSStatus remove(const KeychainItemKey& key) = 0;
};

// The test double. failNext makes the next call answer a given status, as a keyring that
// is unavailable, locked or refuses would.
class InMemorySecretBackend final : public SecretBackend {
public:
    OSStatus add(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret) override;
    OSStatus replace(const KeychainItemKey& key, ByteView secret) override;
    OSStatus find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) override;
    OSStatus remove(const KeychainItemKey& key) override;

    void failNext(OSStatus status);
    std::size_t itemCount() const;

private:
    std::optional<OSStatus> takeFailure();
    mutable std::mutex mutex_;
    std::map<KeychainItemKey, KeychainItem> items_;
    std::optional<OSStatus> failure_;
};

// Items in the desktop keyring through libsecret, under a schema of our own.
class LibsecretBackend final : public SecretBackend {
public:
    static constexpr const char* schemaName = "qx.lume.calvento.GenericPassword";

    OSStatus add(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret) override;
    OSStatus replace(const KeychainItemKey& key, ByteView secret) override;
    OSStatus find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) override;
    OSStatus remove(const KeychainItemKey& key) override;

private:
    OSStatus store(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret);
};

}  // namespace tessaly
