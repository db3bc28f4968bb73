#pragma once

// The open database session as the bridge's vault. Main thread only, like the session.

#include <memory>

#include "Tessaly/bridge/BrowserBridgeVault.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

class DatabaseSessionBridgeVault final : public BrowserBridgeVault {
public:
    explicit DatabaseSessionBridgeVault(std::shared_ptr<DatabaseViewModel> session) : session_(std::move(session)) {}

    bool isUnlocked() const override;
    std::string databaseName() const override;
    // Keeps the tree it answered from, so the pointers outlive a later edit.
    std::vector<const KPEntry*> entries() const override;
    SecureString resolveReferences(std::string_view text) const override;
    SecureString resolvedPassword(const KPEntry& entry) const override;
    void noteActivity() override;

    const std::shared_ptr<DatabaseViewModel>& session() const noexcept { return session_; }

private:
    std::shared_ptr<DatabaseViewModel> session_;
    mutable KPGroupConstPtr tree_;
};

}  // namespace tessaly
