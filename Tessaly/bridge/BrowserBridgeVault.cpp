#include "Tessaly/bridge/BrowserBridgeVault.hpp"

#include "Tessaly/model/PasskeyCredential.hpp"

namespace tessaly {

namespace {

std::size_t entryCount(const KPGroup& group) {
    std::size_t count = group.entries.size();
    for (const auto& child : group.groups)
        if (child) count += entryCount(*child);
    return count;
}

}  // namespace

std::vector<const KPEntry*> bridgeEntries(const KPGroup& root, Date now) {
    // Sized once: growing a list of 100,000 pointers step by step costs more than the walk.
    std::vector<const KPEntry*> out;
    out.reserve(entryCount(root));
    root.forEachSearchableEntry(root.recycleBinUUID, true, [&](const KPEntry& entry) {
        if (entry.isExpired(now)) return;
        if (!entry.password.hasValue() && !PasskeyCredential::fromEntry(entry.customFields, entry.passkeyPrivateKey))
            return;
        out.push_back(&entry);
    });
    return out;
}

}  // namespace tessaly
