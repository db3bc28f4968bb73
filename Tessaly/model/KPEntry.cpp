/*
 * Zeroes an entry's plaintext before it is released or overwritten, and moves custom fields
 * between a plain map and a sealed one. Assignment and destruction share one wiping helper. The
 * set of protected names, passkey identifiers aside, decides which map a field belongs in;
 * placeCustomFields applies that decision, while lookups ask the plain map first and then the
 * sealed one, so they work before and after it has run. The hash operators cover the same members
 * as the defaulted comparisons, so equal values hash alike.
 */
#include "Tessaly/model/KPEntry.hpp"

#include <algorithm>

#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly {

namespace {

// Only the values are wiped: the keys of a std::map are const and cannot be overwritten in place.
void wipeValues(StringFieldMap& fields) noexcept {
    for (auto& field : fields) wipeBuffer(field.second);
}

// History versions wipe themselves as they go.
void wipePlaintext(KPEntryFields& entry) noexcept {
    wipeBuffer(entry.title);
    wipeBuffer(entry.username);
    wipeBuffer(entry.url);
    wipeBuffer(entry.notes);
    for (auto& tag : entry.tags) wipeBuffer(tag);
    wipeValues(entry.customFields);
    if (entry.autoType) {
        if (entry.autoType->defaultSequence) wipeBuffer(*entry.autoType->defaultSequence);
        for (auto& association : entry.autoType->associations) {
            wipeBuffer(association.window);
            if (association.keystrokeSequence) wipeBuffer(*association.keystrokeSequence);
        }
    }
}

}  // namespace

KPEntry& KPEntry::operator=(const KPEntry& other) {
    // Without this check, self-assignment would wipe the very texts it is about to copy.
    if (this != &other) {
        wipePlaintext(*this);
        KPEntryFields::operator=(other);
    }
    return *this;
}

KPEntry& KPEntry::operator=(KPEntry&& other) noexcept {
    if (this != &other) {
        // The old texts are wiped while this entry still owns them; the move may free their
        // buffers or hand them to the source.
        wipePlaintext(*this);
        KPEntryFields::operator=(std::move(other));
    }
    return *this;
}

KPEntry::~KPEntry() { wipePlaintext(*this); }

bool KPEntry::isExpired(Date now) const noexcept {
    // The flag alone is not enough: an entry set to expire but without a time never counts as
    // expired.
    return expires && expiryTime && *expiryTime <= now;
}

std::vector<std::string> KPEntry::additionalURLs() const {
    // customFields iterates in scalar order of the canonical names already.
    std::vector<std::string> urls;
    for (const auto& [name, value] : customFields) {
        if (unicode::hasCharacterPrefix(name, "KP2A_URL_") && !value.empty()) urls.push_back(value);
    }
    return urls;
}

bool KPEntry::hasCustomField(std::string_view name) const {
    return customFields.contains(name) || (sealedCustomFields && sealedCustomFields->contains(name));
}

std::optional<SecureString> KPEntry::customFieldValue(std::string_view name, const SymmetricKey& key) const {
    // A plain value is returned without using the key; only a sealed one needs it.
    if (auto plain = customFields.find(name); plain != customFields.end()) return SecureString(plain->second);
    if (!sealedCustomFields) return std::nullopt;
    auto sealed = sealedCustomFields->find(name);
    if (sealed == sealedCustomFields->end()) return std::nullopt;
    return sealed->second.reveal(key);
}

// True for every name that is not a passkey field, whether or not the file protects it, so
// placeCustomFields also checks `protectedStringKeys`.
bool KPEntry::sealsProtectedField(std::string_view name) {
    // Passkey identifiers are looked up without the session key to list and match
    // credentials; the passkey's private key is sealed on its own.
    return std::ranges::none_of(PasskeyCredential::allFieldNames(),
                                [&](std::string_view passkeyName) { return unicode::canonicallyEqual(name, passkeyName); });
}

void KPEntry::placeCustomFields(const SymmetricKey& key) {
    for (auto it = customFields.begin(); it != customFields.end();) {
        // First pass, plain to sealed: a field moves only when its name is protected and is not a
        // passkey identifier.
        if (!protectedStringKeys.contains(it->first) || !sealsProtectedField(it->first)) {
            ++it;
            continue;
        }
        if (!sealedCustomFields) sealedCustomFields.emplace();
        sealedCustomFields->insert_or_assign(it->first, EncryptedValue::seal(std::string_view(it->second), key));
        // Zeroed after sealing has read it and before erasing frees the buffer. The erase returns
        // the next iterator, so this branch does not advance by itself.
        wipeBuffer(it->second);
        it = customFields.erase(it);
    }
    if (!sealedCustomFields) return;
    // Second pass, the same test the other way round: fields sealed above pass it and stay, so a
    // repeated call with unchanged names moves nothing.
    for (auto it = sealedCustomFields->begin(); it != sealedCustomFields->end();) {
        if (protectedStringKeys.contains(it->first) && sealsProtectedField(it->first)) {
            ++it;
            continue;
        }
        customFields.insert_or_assign(it->first, std::string(it->second.reveal(key).view()));
        it = sealedCustomFields->erase(it);
    }
    // An emptied map is released, so an entry without sealed fields does not keep a boxed one.
    if (sealedCustomFields->empty()) sealedCustomFields.reset();
}

std::optional<SecureString> KPEntry::otpText(const SymmetricKey& key) const {
    if (!otpURL) return std::nullopt;
    return otpURL->reveal(key);
}

bool KPEntry::isDisplayableCustomField(std::string_view name) const {
    for (const auto& passkeyName : PasskeyCredential::allFieldNames()) {
        if (unicode::canonicallyEqual(name, passkeyName)) return false;
    }
    // The field name is held in the clear beside the sealed query, so this check needs no key.
    if (totpConfig && totpConfig->keeOTPSource &&
        unicode::canonicallyEqual(totpConfig->keeOTPSource->fieldName, name)) {
        return false;
    }
    return true;
}

}  // namespace tessaly

using tessaly::hashOf;

std::size_t std::hash<tessaly::KPAttachment>::operator()(const tessaly::KPAttachment& a) const noexcept {
    return hashOf(a.name, a.ref, a.insertionIndex);
}

std::size_t std::hash<tessaly::KeeOTPSource>::operator()(const tessaly::KeeOTPSource& s) const noexcept {
    return hashOf(s.fieldName, s.rawQuery.view());
}

std::size_t std::hash<tessaly::SealedKeeOTPSource>::operator()(const tessaly::SealedKeeOTPSource& s) const noexcept {
    // Hashes the query in its sealed form, as the comparison does, so nothing is opened.
    return hashOf(s.fieldName, s.rawQuery);
}

std::size_t std::hash<tessaly::TOTPConfig>::operator()(const tessaly::TOTPConfig& c) const noexcept {
    return hashOf(c.secret, c.decodedSecret, c.keeOTPSource, c.period, c.digits, c.algorithm);
}

std::size_t std::hash<tessaly::KPAutoType::Association>::operator()(
    const tessaly::KPAutoType::Association& a) const noexcept {
    return hashOf(a.window, a.keystrokeSequence);
}

std::size_t std::hash<tessaly::KPAutoType>::operator()(const tessaly::KPAutoType& a) const noexcept {
    return hashOf(a.enabled, a.dataTransferObfuscation, a.defaultSequence, a.associations);
}
