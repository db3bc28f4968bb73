#include "Tessaly/autotype/DatabaseSessionAutoTypeSession.hpp"

namespace tessaly {

bool DatabaseSessionAutoTypeSession::isUnlocked() const {
    return session_ && session_->state().kind == DatabaseViewModel::State::Kind::unlocked && session_->sessionKey();
}

KPGroupPtr DatabaseSessionAutoTypeSession::currentRootGroup() {
    return isUnlocked() ? session_->currentRootGroup() : nullptr;
}

std::optional<SymmetricKey> DatabaseSessionAutoTypeSession::sessionKey() {
    if (!isUnlocked()) return std::nullopt;
    return *session_->sessionKey();
}

std::shared_ptr<const FieldReferenceResolver> DatabaseSessionAutoTypeSession::referenceResolver() {
    return isUnlocked() ? session_->sharedReferenceResolver() : nullptr;
}

}  // namespace tessaly
