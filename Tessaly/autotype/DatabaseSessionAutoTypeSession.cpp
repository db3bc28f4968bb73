/*
 * Lets Auto-Type read the open database and turns a master-password prompt into a plain yes or no.
 * The getters go through isUnlocked() first, so a missing session, any other state and an absent
 * key all give the same empty answer.
 */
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
    // isUnlocked() has just found a key, so the dereference has a value to copy.
    return *session_->sessionKey();
}

std::shared_ptr<const FieldReferenceResolver> DatabaseSessionAutoTypeSession::referenceResolver() {
    return isUnlocked() ? session_->sharedReferenceResolver() : nullptr;
}


std::function<void(const std::string&, std::function<void(bool)>)> autoTypeMasterPasswordConfirmation(
    std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
    std::function<void(const std::string& reason, MasterPasswordRequest request)> prompt) {
    // Copies both callbacks, so it can outlive this call. The session is looked up when the
    // function runs, not when it is built.
    return [=](const std::string& reason, std::function<void(bool)> done) {
        auto session = currentSession ? currentSession() : nullptr;
        if (!session || !prompt) return done(false);
        session->confirmWithMasterPassword(
            [prompt, reason](MasterPasswordRequest request) { prompt(reason, std::move(request)); },
            [done](std::optional<bool> passed) { done(passed.value_or(false)); });
    };
}

}  // namespace tessaly
