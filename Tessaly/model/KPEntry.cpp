#include "Tessaly/model/KPEntry.hpp"

#include <algorithm>

#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly {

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
