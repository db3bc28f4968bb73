/*
 * Asks the owner to prove themselves and reports yes or no. confirm tries the device-owner check
 * on a worker thread first and comes back to the main queue with its result; if that check can't
 * be used or gives no answer, the master-password prompt takes over. Until the answer is in, the
 * prompt count in LockMonitorCore stays raised, so focus lost to the prompt isn't taken as the
 * user leaving. The environment is shared and const, which lets pending checks outlive the
 * OwnerCheck that began them.
 */
#include "Tessaly/app/shell/OwnerCheck.hpp"

#include "Tessaly/app/shell/LockMonitorCore.hpp"

#include "Tessaly/autotype/DatabaseSessionAutoTypeSession.hpp"
#include "Tessaly/model/BiometricService.hpp"

namespace tessaly {

OwnerCheck::Environment OwnerCheck::Environment::standard() {
    // Fills in just the two device-owner functions. Until the caller adds workers and mainQueue,
    // confirm skips that check, and without promptForMasterPassword as well it answers false.
    Environment environment;
    environment.canAuthenticateDeviceOwner = [] { return BiometricService::canAuthenticateDeviceOwner(); };
    environment.authenticateDeviceOwner = DatabaseViewModel::Operations::defaults().deviceOwnerAuthentication;
    return environment;
}

OwnerCheck::OwnerCheck(Environment environment)
    : environment_(std::make_shared<const Environment>(std::move(environment))) {}

std::string_view OwnerCheck::reason(Purpose purpose) {
    switch (purpose) {
        case Purpose::typePassword: return "Auto-Type password";
        case Purpose::copyPassword: return "Copy password";
        case Purpose::revealPassword: return "Show password";
        case Purpose::keepEditing: return "Unlock Database";
        case Purpose::changeMasterKey: return "Change master key";
    }
    return "Unlock Database";
}

std::string_view OwnerCheck::promptMessage(Purpose purpose) {
    switch (purpose) {
        case Purpose::typePassword:
            return "Your login password can't be asked for here. Enter the master password of the open database to "
                   "let Auto-Type type its password.";
        case Purpose::copyPassword:
            return "Your login password can't be asked for here. Enter the master password of the open database to "
                   "copy this password.";
        case Purpose::revealPassword:
            return "Your login password can't be asked for here. Enter the master password of the open database to "
                   "show this password.";
        case Purpose::keepEditing:
            return "Your login password can't be asked for here. Enter the master password of the open database to "
                   "keep editing instead of locking it.";
        case Purpose::changeMasterKey:
            return "Your login password can't be asked for here. Enter the current master password of the open "
                   "database to change its master key.";
    }
    return {};
}

std::string OwnerCheck::noPasswordMessage(Purpose purpose) {
    std::string_view consequence;
    switch (purpose) {
        case Purpose::typePassword: consequence = "Auto-Type can't type its password without one of them."; break;
        case Purpose::copyPassword: consequence = "This password can't be copied without one of them."; break;
        case Purpose::revealPassword: consequence = "This password can't be shown without one of them."; break;
        case Purpose::keepEditing:
            consequence = "Your edits can't be kept past the lock without one of them: save or discard them instead.";
            break;
        case Purpose::changeMasterKey: consequence = "Its master key can't be changed without one of them."; break;
    }
    return "Your login password can't be asked for here, and the open database has no master password to enter "
           "instead: it opens with a key file alone. " +
           std::string(consequence);
}

void OwnerCheck::confirm(Purpose purpose, std::function<void(bool passed)> reply) const {
    auto environment = environment_;
    // The prompt counts as open until the answer is in.
    LockMonitorCore::ownerPromptOpened();
    // On the heap because done is copied into several lambdas: the copies share one flag, so the
    // count drops once for one confirm.
    auto answered = std::make_shared<bool>(false);
    std::function<void(bool)> done = [reply = std::move(reply), answered](bool passed) {
        if (!*answered) {
            *answered = true;
            // Lowered before the reply, so code run by the reply no longer finds this prompt
            // counted as open.
            LockMonitorCore::ownerPromptClosed();
        }
        if (reply) reply(passed);
    };
    // The master password, checked by the session open when asked against its key.
    auto withMasterPassword = [environment, purpose](std::function<void(bool)> done) {
        auto prompt = environment->promptForMasterPassword;
        if (!prompt) {
            // Nowhere to ask: nothing passes unchecked.
            if (environment->mainQueue) return environment->mainQueue->post([done] { done(false); });
            return done(false);
        }
        auto check = autoTypeMasterPasswordConfirmation(
            environment->currentSession, [prompt, purpose](const std::string&, MasterPasswordRequest request) {
                // The reason string is dropped; the dialog gets its wording from purpose.
                prompt(purpose, std::move(request));
            });
        check(std::string(reason(purpose)), std::move(done));
    };
    // The test stops at the first missing part and then goes to the master password.
    // canAuthenticateDeviceOwner is called right here, on the caller's thread; just the blocking
    // check moves to a worker.
    if (environment->canAuthenticateDeviceOwner && environment->canAuthenticateDeviceOwner() &&
        environment->authenticateDeviceOwner && environment->workers && environment->mainQueue) {
        std::string why(reason(purpose));
        environment->workers->submit([environment, why, done, withMasterPassword] {
            std::optional<bool> passed;
            try {
                passed = environment->authenticateDeviceOwner(why);
            } catch (...) {
                // A throw counts as a refusal, not as a missing answer, so an error ends the check
                // instead of opening the password dialog.
                passed = false;
            }
            environment->mainQueue->post([passed, done, withMasterPassword] {
                // Tests whether there is an answer, not what it is: a false from the check is
                // final and goes to done, while an empty result moves on to the master password.
                if (passed) return done(*passed);
                // No agent answered after all: the master password stands in for the check.
                withMasterPassword(done);
            });
        });
        // The worker now holds done; going on would ask a second time.
        return;
    }
    withMasterPassword(std::move(done));
}

std::function<void(const std::string&, std::function<void(bool)>)> OwnerCheck::confirmer(Purpose purpose) const {
    // A copy, so the returned function doesn't depend on this object's lifetime; both share one
    // environment.
    OwnerCheck self = *this;
    return [self, purpose](const std::string&, std::function<void(bool)> done) { self.confirm(purpose, std::move(done)); };
}

DatabaseViewModel::MasterPasswordPrompt OwnerCheck::sessionPrompt() const {
    auto environment = environment_;
    return [environment](MasterPasswordRequest request) {
        // The request is finished here, since there is no dialog to do it.
        if (!environment->promptForMasterPassword) return request.finished(false);
        environment->promptForMasterPassword(Purpose::keepEditing, std::move(request));
    };
}

}  // namespace tessaly
