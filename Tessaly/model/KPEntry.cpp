#include "Tessaly/model/KPEntry.hpp"

#include <algorithm>

#include "Tessaly/model/Hashing.hpp"

namespace tessaly {

const std::vector<std::string_view> passkeyFieldNames = {
    "KPEX_PASSKEY_CREDENTIAL_ID", "KPEX_PASSKEY_PRIVATE_KEY_PEM", "KPEX_PASSKEY_RELYING_PARTY",
    "KPEX_PASSKEY_USERNAME",      "KPEX_PASSKEY_USER_HANDLE",     "KPEX_PASSKEY_GENERATED_USER_ID",
    "KPXC_PASSKEY_USERNAME",
};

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
    for (auto passkeyName : passkeyFieldNames) {
        if (unicode::canonicallyEqual(name, passkeyName)) return false;
    }
    if (totpConfig && totpConfig->keeOTPSource &&
        unicode::canonicallyEqual(totpConfig->keeOTPSource->fieldName, name)) {
        return false;
    }
    return true;
}

}  // namespace tessaly

std::size_t std::hash<tessaly::KPAttachment>::operator()(const tessaly::KPAttachment& attachment) const noexcept {
    std::size_t seed = 0;
    tessaly::hashCombineValue(seed, attachment.name);
    tessaly::hashCombineValue(seed, attachment.ref);
    tessaly::hashCombineValue(seed, attachment.insertionIndex);
    return seed;
}
