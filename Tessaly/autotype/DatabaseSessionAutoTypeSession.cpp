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


std::function<void(const std::string&, std::function<void(bool)>)> autoTypeMasterPasswordConfirmation(
    std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
    std::function<void(const std::string&, std::function<void(std::optional<SecureString>)>)> prompt,
    std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkerPool> workers) {
    auto check = DatabaseViewModel::Operations::defaults().masterPasswordCheck;
    return [=](const std::string& reason, std::function<void(bool)> done) {
        auto session = currentSession ? currentSession() : nullptr;
        if (!session || !session->compositeKey() || !prompt) return done(false);
        std::weak_ptr<DatabaseViewModel> weak = session;
        auto cycle = session->lockCycleID();
        prompt(reason, [=](std::optional<SecureString> typed) {
            auto session = weak.lock();
            // A lock while the prompt was open: the key it would be checked against is gone.
            if (!typed || !session || session->lockCycleID() != cycle || !session->compositeKey()) return done(false);
            auto key = session->compositeKey();
            auto keyFile = std::make_shared<const std::optional<SecureBytes>>(session->sessionKeyFileData());
            auto password = std::make_shared<const SecureString>(std::move(*typed));
            workers->submit([=] {
                bool passed = check(*password, *keyFile, *key);
                mainQueue->post([=] { done(passed); });
            });
        });
    };
}

}  // namespace tessaly
