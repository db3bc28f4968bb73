#include "Tessaly/bridge/DatabaseSessionBridgeVault.hpp"

#include "Tessaly/model/FieldReferenceResolver.hpp"

namespace tessaly {

bool DatabaseSessionBridgeVault::isUnlocked() const {
    return session_->state().kind == DatabaseViewModel::State::Kind::unlocked;
}

std::string DatabaseSessionBridgeVault::databaseName() const { return session_->databaseReference().displayName(); }

std::vector<const KPEntry*> DatabaseSessionBridgeVault::entries() const {
    // The tree the session's tables point into, pending edits included: immutable, so holding
    // it keeps the pointers valid without copying it.
    tree_ = session_->indexes().root();
    if (!tree_) return {};
    return bridgeEntries(*tree_, Date::now());
}

SecureString DatabaseSessionBridgeVault::resolveReferences(std::string_view text) const {
    if (!FieldReferenceResolver::holdsReference(text)) return SecureString(text);
    if (!session_->indexes().root()) return SecureString(text);
    // The session keeps one resolver over its current tree until the tree or key changes: a
    // search resolving many user names builds it once.
    return session_->referenceResolver().resolve(text);
}

SecureString DatabaseSessionBridgeVault::resolvedPassword(const KPEntry& entry) const {
    const auto& key = session_->sessionKey();
    if (!key || !entry.password.hasValue()) return {};
    SecureBytes plain;
    try {
        plain = entry.password.open(*key);
    } catch (const std::exception&) {
        return {};
    }
    return resolveReferences(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

void DatabaseSessionBridgeVault::noteActivity() {
    if (isUnlocked()) session_->resetInactivityTimer();
}

}  // namespace tessaly
