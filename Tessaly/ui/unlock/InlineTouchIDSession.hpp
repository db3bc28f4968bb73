#pragma once

// The biometric check inside the unlock form: when it may run, the context of the running
// check, what a failure shows, and the switch to the ordinary button after an unexpected
// error. On the desktop no stored key is bound to a biometric check, so the unlock screen
// never starts it; the whole road runs over the test backend.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/model/KeychainService.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/session/SessionUnlocking.hpp"

namespace tessaly {

class InlineTouchIDSession : public std::enable_shared_from_this<InlineTouchIDSession> {
public:
    struct Phase {
        enum class Kind { stopped, idle, listening };
        Kind kind = Kind::idle;
        std::string message;  // stopped only
        bool operator==(const Phase&) const = default;
        static Phase idle() { return {Kind::idle, {}}; }
        static Phase listening() { return {Kind::listening, {}}; }
        static Phase stopped(std::string message) { return {Kind::stopped, std::move(message)}; }
    };

    struct Environment {
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
        std::function<bool()> isApplicationActive = [] { return true; };
        std::function<std::shared_ptr<AuthenticationContext>()> makeContext = [] {
            return std::make_shared<AuthenticationContext>();
        };
        // Whether the database has a stored key (the session's own check by default).
        std::function<bool(SessionUnlocking&)> hasStoredBiometricKey = [](SessionUnlocking& session) {
            return session.hasStoredBiometricKey();
        };
    };

    static constexpr std::string_view unrecognisedText = "Touch ID didn't recognize this finger.";
    static constexpr std::string_view lockoutText = "Touch ID is locked. Enter your password to unlock.";

    // Once an unexpected error turned the inline check off, it stays off for the process.
    static bool isInlineViewDisabled();
    static void resetForTesting();

    static std::shared_ptr<InlineTouchIDSession> make(Environment environment);

    // "phase", "usesInlineView", "authenticationView".
    ObservationRegistrar registrar;
    const Phase& phase() const { return phase_; }
    bool usesInlineView() const { return usesInlineView_; }
    // Counts the controls made; 0: none. A new start binds a new one.
    int authenticationView() const { return authenticationView_; }
    bool hasContext() const { return context_ != nullptr; }

    void start(const std::shared_ptr<SessionUnlocking>& session);
    void stop();
    void handleFailure(std::exception_ptr error);

private:
    explicit InlineTouchIDSession(Environment environment);
    void setPhase(Phase phase);

    Environment environment_;
    Phase phase_;
    bool usesInlineView_;
    int authenticationView_ = 0;
    int viewsMade_ = 0;
    std::shared_ptr<AuthenticationContext> context_;
};

}  // namespace tessaly
