/*
 * Keeps keychain items in a map under one mutex and acts as a keyring whose lock, creation date
 * and next failure can be set from outside. Operations on items use up a pending failure before
 * they look at the map, so it strikes whatever key is asked for; findWithoutPrompt alone tests the
 * lock first. The lock belongs to the whole backend and is written into the attributes when items
 * are read, not kept with each item.
 */
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly {

// Clears the failure as it hands it out, so it strikes once. The caller must already hold mutex_.
std::optional<OSStatus> InMemorySecretBackend::takeFailure() {
    auto failure = failure_;
    failure_.reset();
    return failure;
}

OSStatus InMemorySecretBackend::add(const KeychainItemKey& key, const KeychainItemAttributes& attributes,
                                    ByteView secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    // Tested before the duplicate check, so a locked backend does not reveal whether the key
    // exists.
    if (locked_) return KeychainStatus::interactionNotAllowed;
    if (items_.contains(key)) return KeychainStatus::duplicateItem;
    KeychainItem item{attributes, SecureBytes(secret.begin(), secret.end())};
    // The caller's creation date is overwritten, with none if no date has been set.
    item.attributes.created = creationDate_;
    item.attributes.locked = false;
    items_.emplace(key, std::move(item));
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::replace(const KeychainItemKey& key, ByteView secret) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    // The new item starts from blank attributes, so the old item's biometry binding and generic
    // text are gone. The lock is not consulted here.
    KeychainItem item{{}, SecureBytes(secret.begin(), secret.end())};
    item.attributes.created = creationDate_;
    items_.insert_or_assign(key, std::move(item));
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    auto it = items_.find(key);
    if (it == items_.end()) return KeychainStatus::itemNotFound;
    out.attributes = it->second.attributes;
    // The lock is reported but does not stop the read, even when the secret is loaded;
    // findWithoutPrompt is the read that refuses.
    out.attributes.locked = locked_;
    out.secret = loadSecret ? it->second.secret : SecureBytes{};
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::findWithoutPrompt(const KeychainItemKey& key, KeychainItem& out) {
    {
        // The block releases the mutex before find takes it again; holding it across the call
        // would deadlock. A refusal here leaves a pending failure in place for a later operation.
        std::lock_guard lock(mutex_);
        if (locked_ && items_.contains(key)) return KeychainStatus::interactionNotAllowed;
    }
    return find(key, true, out);
}

OSStatus InMemorySecretBackend::list(const std::string& service, const std::string& accessGroup,
                                     std::vector<KeychainListedItem>& out) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    out.clear();
    for (const auto& [key, item] : items_) {
        // An empty access group matches items of every group.
        if (key.service != service || (!accessGroup.empty() && key.accessGroup != accessGroup)) continue;
        KeychainListedItem listed{key.account, item.attributes};
        listed.attributes.locked = locked_;
        out.push_back(std::move(listed));
    }
    return KeychainStatus::success;
}

OSStatus InMemorySecretBackend::updateGeneric(const KeychainItemKey& key, std::string_view generic) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    auto it = items_.find(key);
    // A missing item is reported as such even while the backend is locked, unlike in add.
    if (it == items_.end()) return KeychainStatus::itemNotFound;
    if (locked_) return KeychainStatus::interactionNotAllowed;
    it->second.attributes.generic = std::string(generic);
    return KeychainStatus::success;
}

void InMemorySecretBackend::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void InMemorySecretBackend::setCreationDate(std::optional<Date> date) {
    std::lock_guard lock(mutex_);
    creationDate_ = date;
}

OSStatus InMemorySecretBackend::remove(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    if (auto failure = takeFailure()) return *failure;
    return items_.erase(key) ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

void InMemorySecretBackend::failNext(OSStatus status) {
    std::lock_guard lock(mutex_);
    // A second call before any operation replaces the first status; failures do not queue up.
    failure_ = status;
}

std::size_t InMemorySecretBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace tessaly
