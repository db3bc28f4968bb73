#include "Tessaly/bridge/BrowserBridgeVault.hpp"

#include "Tessaly/model/PasskeyCredential.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

std::vector<const KPEntry*> bridgeEntries(const KPGroup& root, Date now) {
    std::vector<const KPEntry*> out;
    root.forEachSearchableEntry(root.recycleBinUUID, true, [&](const KPEntry& entry) {
        if (entry.isExpired(now)) return;
        if (!entry.password.hasValue() && !PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey))
            return;
        out.push_back(&entry);
    });
    return out;
}

bool containsFieldReference(std::string_view text) {
    return unicode::findIgnoringCase(text, "{REF:").has_value();
}

}  // namespace tessaly
