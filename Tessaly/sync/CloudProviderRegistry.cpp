/*
 * Keeps one lazily made provider object per cloud provider kind, each in a slot with its own lock.
 * A factory is installed first, the first lookup runs it, and later lookups share the object it
 * made. A lookup by name is turned into one by kind.
 */
#include <array>
#include <mutex>

#include "Tessaly/sync/CloudProvider.hpp"

namespace tessaly {

namespace {

struct Slot {
    std::mutex mutex;
    CloudProviderRegistry::Factory factory;
    std::shared_ptr<CloudProvider> instance;
};

bool hasProviderInThisBuild(CloudProviderKind kind) {
    for (auto k : cloudProviderKinds::availableInThisBuild)
        if (k == kind) return true;
    return false;
}

Slot& slot(CloudProviderKind kind) {
    static std::array<Slot, cloudProviderKinds::all.size()> slots;
    return slots[static_cast<std::size_t>(kind)];
}

}  // namespace

bool CloudProviderRegistry::install(CloudProviderKind kind, Factory factory) {
    if (!hasProviderInThisBuild(kind) || !factory) return false;
    auto& s = slot(kind);
    std::lock_guard lock(s.mutex);
    // Refused once an object exists, since callers may already share it. Before that, a later
    // factory replaces the earlier one.
    if (s.instance) return false;
    s.factory = std::move(factory);
    return true;
}

std::shared_ptr<CloudProvider> CloudProviderRegistry::provider(CloudProviderKind kind) {
    if (!hasProviderInThisBuild(kind)) return nullptr;
    auto& s = slot(kind);
    // Held while the factory runs, so two first lookups on different threads get one object.
    std::lock_guard lock(s.mutex);
    // A factory that gives nullptr is run again at the next lookup. It must not look up its own
    // kind, whose mutex is held here.
    if (!s.instance && s.factory) s.instance = s.factory();
    return s.instance;
}

std::shared_ptr<CloudProvider> CloudProviderRegistry::provider(std::string_view providerId) {
    const auto kind = cloudProviderKind(providerId);
    return kind ? provider(*kind) : nullptr;
}

void CloudProviderRegistry::resetForTesting() {
    for (auto kind : cloudProviderKinds::all) {
        auto& s = slot(kind);
        std::lock_guard lock(s.mutex);
        s.factory = nullptr;
        s.instance = nullptr;
    }
}

}  // namespace tessaly
