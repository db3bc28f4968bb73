#pragma once

// The one check that the person at the keyboard owns the open database, before a secret is
// typed, copied or shown, or before edits are kept past an automatic lock: polkit's check of
// the user's own password where an agent answers, else the open database's master password,
// held against the session's composite key. Never passes without one of them. Qt-free: the
// dialog is given.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"

namespace tessaly {

class OwnerCheck {
public:
    enum class Purpose { typePassword, copyPassword, revealPassword, keepEditing, changeMasterKey };
    // Opens the master-password dialog for the request (see MasterPasswordRequest).
    using MasterPasswordPrompt = std::function<void(Purpose, MasterPasswordRequest)>;

    struct Environment {
        // Main thread: whether polkit can be asked here.
        std::function<bool()> canAuthenticateDeviceOwner;
        // Worker thread, blocks until answered: passed, failed, or none when it could not be
        // made after all (no agent answered).
        std::function<std::optional<bool>(const std::string& reason)> authenticateDeviceOwner;
        // Main thread: asks for the master password; finishes the request at once where
        // there is nowhere to ask.
        MasterPasswordPrompt promptForMasterPassword;
        std::function<std::shared_ptr<DatabaseViewModel>()> currentSession;
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<WorkerPool> workers;

        // polkit's check as the session makes it; the rest is the caller's.
        static Environment standard();
    };

    explicit OwnerCheck(Environment environment);

    // Main thread; `done` runs once on the main queue, true only when the owner proved it.
    void confirm(Purpose purpose, std::function<void(bool passed)> done) const;
    // The same, in the form the Auto-Type coordinator takes (its own reason is not shown).
    std::function<void(const std::string& reason, std::function<void(bool)> done)> confirmer(Purpose purpose) const;
    // The session's own prompt for Keep Editing: the dialog alone, since the session holds the
    // typed password against its key itself.
    DatabaseViewModel::MasterPasswordPrompt sessionPrompt() const;

    // What polkit is told, and the sentence the master-password dialog shows: asking for the
    // password, or saying that a key without one leaves nothing to ask for.
    static std::string_view reason(Purpose purpose);
    static std::string_view promptMessage(Purpose purpose);
    static std::string noPasswordMessage(Purpose purpose);

private:
    std::shared_ptr<const Environment> environment_;
};

}  // namespace tessaly
