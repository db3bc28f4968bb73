#include "Tessaly/bridge/DatabaseSessionBridgeVault.hpp"

#include "Tessaly/model/FieldReferenceResolver.hpp"

namespace tessaly {

bool DatabaseSessionBridgeVault::isUnlocked() const {
    return session_->state().kind == DatabaseViewModel::State::Kind::unlocked;
}

std::string DatabaseSessionBridgeVault::databaseName() const { return session_->databaseReference().displayName(); }

std::vector<const KPEntry*> DatabaseSessionBridgeVault::entries() const {
    tree_ = session_->currentRootGroup();
    if (!tree_) return {};
    return bridgeEntries(*tree_, Date::now());
}

SecureString DatabaseSessionBridgeVault::resolveReferences(std::string_view text) const {
    if (!containsFieldReference(text)) return SecureString(text);
    KPGroupPtr tree = session_->currentRootGroup();
    if (!tree) return SecureString(text);
    std::optional<SymmetricKey> key;
    if (session_->sessionKey()) key = *session_->sessionKey();
    return FieldReferenceResolver::forTree(*tree, std::move(key)).resolve(text);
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
