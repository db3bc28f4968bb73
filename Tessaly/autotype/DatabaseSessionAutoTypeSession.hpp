#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/autotype/AutoTypeCoordinator.hpp"
#include "Tessaly/platform/SecureString.hpp"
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

// Where the device owner cannot be checked, typing a secret asks for the open database's
// master password: the typed password (with the session's key file) must give the session's
// composite key. The check derives the key on a worker and answers on the main queue; a
// cancelled prompt, a locked session or a wrong password answers false.
std::function<void(const std::string& reason, std::function<void(bool)> done)> autoTypeMasterPasswordConfirmation(
    std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
    std::function<void(const std::string& reason, std::function<void(std::optional<SecureString>)>)> prompt,
    std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<WorkerPool> workers);

}  // namespace tessaly
