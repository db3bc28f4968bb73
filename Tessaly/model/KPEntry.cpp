#include "Tessaly/model/KPEntry.hpp"

#include <algorithm>

#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly {

namespace {

// Zeroes the whole buffer, also the part past the text and the bytes a string keeps
// inside itself, which a move leaves behind.
void wipeBuffer(std::string& text) noexcept {
    text.resize(text.capacity());
    wipe(text);
    text.clear();
}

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
    if (entry.otpURL) wipeBuffer(*entry.otpURL);
    if (entry.retainedOTPFields) wipeValues(*entry.retainedOTPFields);
    if (entry.totpConfig && entry.totpConfig->keeOTPSource) wipeBuffer(entry.totpConfig->keeOTPSource->rawQuery);
}

}  // namespace

KPEntry& KPEntry::operator=(const KPEntry& other) {
    if (this != &other) {
        wipePlaintext(*this);
        KPEntryFields::operator=(other);
    }
    return *this;
}

KPEntry& KPEntry::operator=(KPEntry&& other) noexcept {
    if (this != &other) {
        wipePlaintext(*this);
        KPEntryFields::operator=(std::move(other));
    }
    return *this;
}

KPEntry::~KPEntry() { wipePlaintext(*this); }

bool KPEntry::isExpired(Date now) const noexcept {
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

bool KPEntry::isDisplayableCustomField(std::string_view name) const {
    for (const auto& passkeyName : PasskeyCredential::allFieldNames()) {
        if (unicode::canonicallyEqual(name, passkeyName)) return false;
    }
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
