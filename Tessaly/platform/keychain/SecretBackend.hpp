#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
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
    // The name the keyring's own tools show; none gives one made from the account.
    std::optional<std::string> label;
    // A free text of the item's owner, changeable without touching the secret.
    std::optional<std::string> generic;
    // Read back only: set by the keyring when the item is added.
    std::optional<Date> created;
    // Read back only: the item's collection is locked, its secret unreadable without the user.
    bool locked = false;
};

struct KeychainListedItem {
    std::string account;
    KeychainItemAttributes attributes;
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
    // Reads the secret only when that needs nobody: interactionNotAllowed for an item whose
    // collection is locked, where find() would ask the user to unlock it.
    virtual OSStatus findWithoutPrompt(const KeychainItemKey& key, KeychainItem& out) = 0;
    // Every item of the service (and group, when named), locked ones included; attributes
    // only, never a prompt. itemNotFound is no failure here: the list is then empty.
    virtual OSStatus list(const std::string& service, const std::string& accessGroup,
                          std::vector<KeychainListedItem>& out) = 0;
    // Sets the item's generic attribute, leaving its secret and other attributes alone.
    virtual OSStatus updateGeneric(const KeychainItemKey& key, std::string_view generic) = 0;
};

// The test double. failNext makes the next call answer a given status, as a keyring that
// is unavailable, locked or refuses would.
class InMemorySecretBackend final : public SecretBackend {
public:
    OSStatus add(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret) override;
    OSStatus replace(const KeychainItemKey& key, ByteView secret) override;
    OSStatus find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) override;
    OSStatus remove(const KeychainItemKey& key) override;
    OSStatus findWithoutPrompt(const KeychainItemKey& key, KeychainItem& out) override;
    OSStatus list(const std::string& service, const std::string& accessGroup,
                  std::vector<KeychainListedItem>& out) override;
    OSStatus updateGeneric(const KeychainItemKey& key, std::string_view generic) override;

    void failNext(OSStatus status);
    std::size_t itemCount() const;
    // A locked keyring: secrets need the user, attributes stay readable.
    void setLocked(bool locked);
    // Stamps the creation date of the items added from now on; none leaves it unset.
    void setCreationDate(std::optional<Date> date);

private:
    std::optional<OSStatus> takeFailure();
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::optional<Date> creationDate_;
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
    OSStatus findWithoutPrompt(const KeychainItemKey& key, KeychainItem& out) override;
    OSStatus list(const std::string& service, const std::string& accessGroup,
                  std::vector<KeychainListedItem>& out) override;
    OSStatus updateGeneric(const KeychainItemKey& key, std::string_view generic) override;

private:
    OSStatus search(const KeychainItemKey& key, bool loadSecret, bool mayPrompt, KeychainItem& out);
    OSStatus store(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret);
};

}  // namespace tessaly
