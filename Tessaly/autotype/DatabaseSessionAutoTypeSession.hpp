#pragma once

#include <memory>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

// The database session as Auto-Type reads it: the tree as edited, the session key and the
// reference resolver while unlocked, nothing otherwise. Asked afresh at every step, so a
// lock or a new session key during a prompt is seen.
class DatabaseSessionAutoTypeSession final : public AutoTypeSession {
public:
    explicit DatabaseSessionAutoTypeSession(std::shared_ptr<DatabaseViewModel> session)
        : session_(std::move(session)) {}

    KPGroupPtr currentRootGroup() override;
    std::optional<SymmetricKey> sessionKey() override;
    std::shared_ptr<const FieldReferenceResolver> referenceResolver() override;

private:
    bool isUnlocked() const;

    std::shared_ptr<DatabaseViewModel> session_;
};

}  // namespace tessaly
