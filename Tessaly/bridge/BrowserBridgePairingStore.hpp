#pragma once

// The paired browser extensions: one keyring item per pairing, holding the 32-byte
// pairing secret under the extension's client id, labelled with the browser's name.
// Any process of the same user can read these items through the Secret Service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/NotificationCenter.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {

class BrowserBridgePairingStore {
public:
    static constexpr std::string_view defaultService = "qx.lume.calvento.browser-pairing";
    static constexpr std::string_view didChangeNotification = "Tessaly.browserPairingsDidChange";
    static constexpr std::size_t keySize = 32;

    struct Pairing {
        std::string id;
        std::string browserName;
        Date pairedAt;
        std::optional<Date> lastUsedAt;

        bool operator==(const Pairing&) const = default;
    };

    explicit BrowserBridgePairingStore(std::shared_ptr<SecretBackend> backend,
                                       std::string service = std::string(defaultService),
                                       NotificationCenter* notifications = &NotificationCenter::defaultCenter());

    // 64 lower-case hexadecimal digits.
    static bool isValidClientID(std::string_view text);

    // The pairing secret; none when there is no usable one, also while the keyring is
    // locked: a request never makes the keyring ask the user.
    std::optional<SecureBytes> key(std::string_view clientID) const;
    // Replaces every earlier pairing of the same browser name and of the same client id.
    // False when the keyring did not take the new item.
    bool savePairing(std::string_view clientID, ByteView key, std::string_view browserName);
    void recordUse(std::string_view clientID, Date time);
    // Oldest first. Items that can never authenticate are removed on the way; locked ones stay.
    std::vector<Pairing> pairings();
    // The same, or none when the keyring did not answer the listing.
    std::optional<std::vector<Pairing>> listedPairings();
    void removePairing(std::string_view clientID, bool notify);

    // The stored form of a last-use time, and its reading.
    static std::string lastUseText(Date time);
    static std::optional<Date> parseLastUseText(std::string_view text);

    const std::string& service() const noexcept { return service_; }

private:
    KeychainItemKey itemKey(std::string_view clientID) const;
    std::optional<Pairing> decodePairing(const KeychainListedItem& item);
    void postChange() const;

    std::shared_ptr<SecretBackend> backend_;
    std::string service_;
    NotificationCenter* notifications_;
};

}  // namespace tessaly
