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
// master password: the prompt stays up until a typed password (with the session's key file)
// gives the session's composite key, or the user gives up. A locked session, a cancelled
// prompt or a key without a password answers false.
std::function<void(const std::string& reason, std::function<void(bool)> done)> autoTypeMasterPasswordConfirmation(
    std::function<std::shared_ptr<DatabaseViewModel>()> currentSession,
    std::function<void(const std::string& reason, MasterPasswordRequest request)> prompt);

}  // namespace tessaly
