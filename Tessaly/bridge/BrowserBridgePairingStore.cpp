/*
 * Stores browser pairings as items of a secret backend: the client id is the account, the browser
 * name the label, the key the secret, and the last use a text in the generic attribute. Nothing is
 * cached, so reads go to the backend each time. Listing also cleans up, since decodePairing()
 * deletes items it finds unusable, and savePairing() triggers this because it lists first. Those
 * deletions post no change notification of their own.
 */
#include "Tessaly/bridge/BrowserBridgePairingStore.hpp"

#include <algorithm>
#include <charconv>

#include "Tessaly/platform/keychain/KeychainStore.hpp"
#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {
namespace {

const Logger pairingLogger("BrowserBridge");

// 0001-01-01 00:00:00 UTC: the earliest date there is, for an item without creation date.
constexpr Date distantPast{-63114076800.0};

}  // namespace

BrowserBridgePairingStore::BrowserBridgePairingStore(std::shared_ptr<SecretBackend> backend, std::string service,
                                                     NotificationCenter* notifications)
    : backend_(std::move(backend)), service_(std::move(service)), notifications_(notifications) {}

bool BrowserBridgePairingStore::isValidClientID(std::string_view text) {
    // Upper-case digits are refused, so one client id has a single spelling and a single item.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

KeychainItemKey BrowserBridgePairingStore::itemKey(std::string_view clientID) const {
    return {service_, std::string(clientID), std::string(KeychainStore::defaultAccessGroup)};
}

std::optional<SecureBytes> BrowserBridgePairingStore::key(std::string_view clientID) const {
    if (!isValidClientID(clientID)) return std::nullopt;
    KeychainItem item;
    // Any failure, such as a missing item or one that would need a prompt, looks the same to the
    // caller: no key.
    if (backend_->findWithoutPrompt(itemKey(clientID), item) != KeychainStatus::success) return std::nullopt;
    if (item.secret.size() != keySize) return std::nullopt;
    return std::move(item.secret);
}

bool BrowserBridgePairingStore::savePairing(std::string_view clientID, ByteView key, std::string_view browserName) {
    // Keeps one pairing per browser name. The loop runs over a returned list, so removing items
    // does not disturb it.
    for (const auto& pairing : pairings()) {
        if (pairing.browserName == browserName) backend_->remove(itemKey(pairing.id));
    }
    // The same extension may pair again under another name: its old item would make the
    // add collide and leave the old secret in place.
    backend_->remove(itemKey(clientID));
    KeychainItemAttributes attributes;
    attributes.label = std::string(browserName);
    OSStatus status = backend_->add(itemKey(clientID), attributes, key);
    // Posted even when the add failed, because older items may already have been removed.
    postChange();
    if (status != KeychainStatus::success) {
        pairingLogger.error("Browser pairing could not be stored: status " + std::to_string(status));
        return false;
    }
    return true;
}

void BrowserBridgePairingStore::recordUse(std::string_view clientID, Date time) {
    // An update that fails, for instance for an unknown client, is not announced.
    if (backend_->updateGeneric(itemKey(clientID), lastUseText(time)) == KeychainStatus::success) postChange();
}

std::vector<BrowserBridgePairingStore::Pairing> BrowserBridgePairingStore::pairings() {
    // A failed listing looks like an empty one here; listedPairings() tells them apart, with no
    // value for failure and an empty list for no pairings.
    return listedPairings().value_or(std::vector<Pairing>());
}

std::optional<std::vector<BrowserBridgePairingStore::Pairing>> BrowserBridgePairingStore::listedPairings() {
    std::vector<KeychainListedItem> items;
    if (backend_->list(service_, std::string(KeychainStore::defaultAccessGroup), items) != KeychainStatus::success)
        return std::nullopt;
    std::vector<Pairing> out;
    for (const auto& item : items) {
        if (auto pairing = decodePairing(item)) out.push_back(std::move(*pairing));
    }
    // Oldest first. Items without a creation date share the earliest date, and the stable sort
    // keeps them in the backend's order.
    std::stable_sort(out.begin(), out.end(), [](const Pairing& a, const Pairing& b) { return a.pairedAt < b.pairedAt; });
    return out;
}

std::optional<BrowserBridgePairingStore::Pairing> BrowserBridgePairingStore::decodePairing(
    const KeychainListedItem& item) {
    bool usable = false;
    // An account that is no valid client id is never looked up and counts as unusable. A valid one
    // is dropped when its secret was read and has the wrong size.
    if (isValidClientID(item.account)) {
        KeychainItem stored;
        OSStatus status = backend_->findWithoutPrompt(itemKey(item.account), stored);
        // An item that cannot be read just now (a locked keyring) stays, and is listed.
        usable = status != KeychainStatus::success || stored.secret.size() == keySize;
    }
    if (!usable) {
        backend_->remove(itemKey(item.account));
        return std::nullopt;
    }
    Pairing pairing;
    pairing.id = item.account;
    pairing.browserName = item.attributes.label.value_or("");
    pairing.pairedAt = item.attributes.created.value_or(distantPast);
    // Text that does not parse leaves the pairing listed, without a last use.
    if (item.attributes.generic) pairing.lastUsedAt = parseLastUseText(*item.attributes.generic);
    return pairing;
}

void BrowserBridgePairingStore::removePairing(std::string_view clientID, bool notify) {
    // The status is not looked at, so removing an absent pairing also posts a change when notify
    // is set.
    backend_->remove(itemKey(clientID));
    if (notify) postChange();
}

std::string BrowserBridgePairingStore::lastUseText(Date time) {
    char text[400];  // fixed notation of any double fits
    auto [end, error] = std::to_chars(text, text + sizeof text, time.secondsSinceReferenceDate, std::chars_format::fixed);
    std::string out(text, error == std::errc() ? end : text);
    // Whole numbers come out without a fraction, so 5 becomes "5.0" while 5.25 stays. The "n"
    // leaves "inf" and "nan" as they are.
    if (out.find_first_of(".n") == std::string::npos) out += ".0";
    return out;
}

std::optional<Date> BrowserBridgePairingStore::parseLastUseText(std::string_view text) {
    // std::from_chars does not accept a leading plus sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number: "5.0x" stops before the x and gives no date.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return Date{seconds};
}

void BrowserBridgePairingStore::postChange() const {
    if (notifications_) notifications_->post(didChangeNotification);
}

}  // namespace tessaly
