/*
 * Runs one biometric check at a time and turns its outcome into a phase, an unlock or a permanent
 * switch away from the inline view. start() evaluates the policy on a worker and posts the outcome
 * to the main queue, where it counts only if its context is still the one in context_. Success
 * hands that context to the session; a failure goes through handleFailure(). The flag
 * inlineViewDisabled is shared by all instances, which read it at construction.
 */
#include "Tessaly/ui/unlock/InlineTouchIDSession.hpp"

#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {

namespace {
bool inlineViewDisabled = false;
constexpr std::string_view authenticationErrorDomain = "AuthenticationError";
}

bool InlineTouchIDSession::isInlineViewDisabled() { return inlineViewDisabled; }
void InlineTouchIDSession::resetForTesting() { inlineViewDisabled = false; }

std::shared_ptr<InlineTouchIDSession> InlineTouchIDSession::make(Environment environment) {
    return std::shared_ptr<InlineTouchIDSession>(new InlineTouchIDSession(std::move(environment)));
}

InlineTouchIDSession::InlineTouchIDSession(Environment environment)
    : environment_(std::move(environment)), usesInlineView_(!inlineViewDisabled) {}

void InlineTouchIDSession::setPhase(Phase phase) { setIfChanged(phase_, std::move(phase), registrar, "phase"); }

void InlineTouchIDSession::start(const std::shared_ptr<SessionUnlocking>& session) {
    if (!usesInlineView_ || !session) return;
    if (!environment_.isApplicationActive()) return;
    // Only a running check blocks a new one; from the stopped phase a retry replaces the message
    // with listening.
    if (phase_.kind == Phase::Kind::listening) return;
    if (session->state().kind != SessionUnlocking::State::Kind::locked) return;
    if (!environment_.hasStoredBiometricKey(*session)) return;

    auto context = environment_.makeContext();
    context_ = context;
    // viewsMade_ only grows, so each start yields a fresh number: the first gives 1, the next 2,
    // even after a stop().
    authenticationView_ = ++viewsMade_;
    registrar.notify("authenticationView");
    setPhase(Phase::listening());

    std::weak_ptr<InlineTouchIDSession> weakSelf = weak_from_this();
    std::weak_ptr<SessionUnlocking> weakSession = session;
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([context, weakSelf, weakSession, mainQueue] {
        // evaluatePolicy reports failure by throwing. The exception is carried to the main queue
        // as a pointer, and a null one means the check passed.
        std::exception_ptr error;
        try {
            context->evaluatePolicy(AuthPolicy::deviceOwnerAuthenticationWithBiometrics,
                                    SessionUnlocking::biometricReason);
        } catch (...) {
            error = std::current_exception();
        }
        mainQueue->post([context, weakSelf, weakSession, error = std::move(error)] {
            auto self = weakSelf.lock();
            // Stopped or replaced meanwhile: the outcome belongs to no one.
            if (!self || self->context_ != context) return;
            self->context_.reset();
            if (error) {
                self->handleFailure(error);
                return;
            }
            self->setPhase(Phase::idle());
            if (auto session = weakSession.lock())
                session->unlockWithAuthenticatedContext(AuthenticatedBiometricContext{context}, [](auto) {});
        });
    });
}

void InlineTouchIDSession::stop() {
    // Outside listening this does nothing, so a message left by a failed check stays visible.
    if (phase_.kind != Phase::Kind::listening) return;
    if (context_) context_->invalidate();
    context_.reset();
    setPhase(Phase::idle());
}

// Needs a non-null error, since it is rethrown to learn its type. An exception that is not an
// AuthenticationError only returns the phase to idle and leaves the inline view on.
void InlineTouchIDSession::handleFailure(std::exception_ptr error) {
    std::optional<AuthErrorCode> code;
    try {
        std::rethrow_exception(error);
    } catch (const AuthenticationError& e) {
        code = e.code();
    } catch (...) {
    }
    if (!code) {
        setPhase(Phase::idle());
        return;
    }
    switch (*code) {
        case AuthErrorCode::authenticationFailed: setPhase(Phase::stopped(std::string(unrecognisedText))); return;
        case AuthErrorCode::biometryLockout: setPhase(Phase::stopped(std::string(lockoutText))); return;
        case AuthErrorCode::userCancel:
        case AuthErrorCode::systemCancel:
        case AuthErrorCode::appCancel:
        case AuthErrorCode::notInteractive: setPhase(Phase::idle()); return;
        default: break;
    }
    static const Logger logger("InlineTouchID");
    logger.error("Inline Touch ID unavailable: " + std::string(authenticationErrorDomain) + " " +
                 std::to_string(static_cast<int>(*code)));
    // Codes not handled above end here. Later instances start with the view off, while this one
    // has to drop its own copy and its control number.
    inlineViewDisabled = true;
    setIfChanged(usesInlineView_, false, registrar, "usesInlineView");
    if (authenticationView_ != 0) {
        authenticationView_ = 0;
        registrar.notify("authenticationView");
    }
    setPhase(Phase::idle());
}

}  // namespace tessaly
