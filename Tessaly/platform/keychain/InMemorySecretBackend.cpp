#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {

std::optional<OSStatus> InMemorySecretBackend::takeFailure() {
    auto failure = failure_;
    failure_.reset();
    return failure;
}

OSStatus InMemorySecretBackend::add(const KeychainItemKey& key, const KeychainItemAttributes& attributes,
                                    ByteView secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    if (items_.contains(key)) return KeychainStatus::duplicateItem;
    items_.emplace(key, KeychainItem{attributes, SecureBytes(secret.begin(), secret.end())});
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::replace(const KeychainItemKey& key, ByteView secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    items_.insert_or_assign(key, KeychainItem{{}, SecureBytes(secret.begin(), secret.end())});
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    auto it = items_.find(key);
    if (it == items_.end()) return KeychainStatus::itemNotFound;
    out.attributes = it->second.attributes;
    out.secret = loadSecret ? it->second.secret : SecureBytes{};
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::remove(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    return items_.erase(key) ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

void InMemorySecretBackend::failNext(OSStatus status) {
    std::lock_guard lock(mutex_);
    failure_ = status;
}

std::size_t InMemorySecretBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace tessaly
