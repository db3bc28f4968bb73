/*
 * Runs authentication checks for a context object and remembers what was proved. A context takes
 * its backend at construction, the test one if set and otherwise a shared desktop one, and keeps
 * it for life. evaluatePolicy asks that backend and, on success, stores the policy and any
 * biometric enrolment token for later readers. The context's mutex guards its settings and results
 * but is not held during backend calls, which may block on a prompt.
 */
#include "Tessaly/platform/auth/Authentication.hpp"

#include "Tessaly/platform/auth/DesktopAuthenticationBackend.hpp"

namespace tessaly {

std::string authenticationErrorText(AuthErrorCode code) {
    switch (code) {
        case AuthErrorCode::authenticationFailed:
            return "Authentication was not successful because the user failed to provide valid credentials.";
        case AuthErrorCode::userCancel: return "Authentication was canceled by the user.";
        case AuthErrorCode::userFallback: return "The user chose to enter a password instead.";
        case AuthErrorCode::systemCancel: return "Authentication was canceled by the system.";
        case AuthErrorCode::passcodeNotSet:
            return "No authentication agent is available to confirm the user's identity.";
        case AuthErrorCode::biometryNotAvailable: return "Biometry is not available on this device.";
        case AuthErrorCode::biometryNotEnrolled: return "No biometric identities are enrolled.";
        case AuthErrorCode::biometryLockout: return "Biometry is locked out after too many failed attempts.";
        case AuthErrorCode::appCancel: return "Authentication was canceled by the application.";
        case AuthErrorCode::invalidContext: return "The authentication context is no longer valid.";
        case AuthErrorCode::notInteractive: return "Authentication needs user interaction, which is not allowed.";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets the
    // compiler warn when a new code lacks a text.
    return "Authentication failed.";
}

AuthenticationError::AuthenticationError(AuthErrorCode code)
    : TypedError<AuthErrorCode>(code, authenticationErrorText(code)) {}

namespace {
// Guards testBackend, which may be swapped while other threads create contexts.
std::mutex backendMutex;
std::shared_ptr<AuthenticationBackend> testBackend;
}  // namespace

// Returns shared ownership, so a context keeps its backend alive even after a test replaces it.
std::shared_ptr<AuthenticationBackend> currentAuthenticationBackend() {
    {
        std::lock_guard lock(backendMutex);
        if (testBackend) return testBackend;
    }
    // Built once, on the first call that finds no test backend; initialization of a local static
    // is thread-safe without backendMutex.
    static auto desktop = std::make_shared<DesktopAuthenticationBackend>();
    return desktop;
}

// Passing null brings the desktop backend back. Contexts that already exist keep the backend they
// were built with.
void setAuthenticationBackendForTesting(std::shared_ptr<AuthenticationBackend> backend) {
    std::lock_guard lock(backendMutex);
    testBackend = std::move(backend);
}

AuthenticationContext::AuthenticationContext() : backend_(currentAuthenticationBackend()) {}

// The backend must not be null: the evaluation methods dereference it unchecked.
AuthenticationContext::AuthenticationContext(std::shared_ptr<AuthenticationBackend> backend)
    : backend_(std::move(backend)) {}

void AuthenticationContext::setLocalizedFallbackTitle(std::string title) {
    std::lock_guard lock(mutex_);
    fallbackTitle_ = std::move(title);
}

void AuthenticationContext::setLocalizedReason(std::string reason) {
    std::lock_guard lock(mutex_);
    localizedReason_ = std::move(reason);
}

std::string AuthenticationContext::localizedReason() const {
    std::lock_guard lock(mutex_);
    return localizedReason_;
}

// Read once at the start of evaluatePolicy, so a change does not affect a prompt already showing.
void AuthenticationContext::setInteractionNotAllowed(bool notAllowed) {
    std::lock_guard lock(mutex_);
    interactionNotAllowed_ = notAllowed;
}

bool AuthenticationContext::interactionNotAllowed() const {
    std::lock_guard lock(mutex_);
    return interactionNotAllowed_;
}

// The backend is asked before the lock is taken, since its answer may need a bus round trip. The
// biometry type is recorded even when the policy is unavailable, and *error is overwritten either
// way, with none on success.
bool AuthenticationContext::canEvaluatePolicy(AuthPolicy policy, std::optional<AuthErrorCode>* error) {
    auto availability = backend_->canEvaluate(policy);
    std::lock_guard lock(mutex_);
    biometryType_ = availability.biometryType;
    if (error) *error = availability.error;
    return !availability.error;
}

BiometryType AuthenticationContext::biometryType() const {
    std::lock_guard lock(mutex_);
    return biometryType_;
}

// Works in three steps: check the flags under the lock, prompt without it, then store the result
// under it again. Nothing is stored before the backend reports success, so a throw leaves earlier
// results as they were.
void AuthenticationContext::evaluatePolicy(AuthPolicy policy, std::string_view reason) {
    std::string fallbackTitle;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) throw AuthenticationError(AuthErrorCode::invalidContext);
        if (interactionNotAllowed_) throw AuthenticationError(AuthErrorCode::notInteractive);
        // Copied because the backend gets only a view of it while the lock is free and the setter
        // may run.
        fallbackTitle = fallbackTitle_;
    }
    if (auto failure = backend_->evaluate(policy, reason, fallbackTitle)) throw AuthenticationError(*failure);
    std::optional<Bytes> domainState;
    // Other policies leave domainState empty, which also clears a token left by an earlier
    // biometric evaluation.
    if (policy == AuthPolicy::deviceOwnerAuthenticationWithBiometrics) domainState = backend_->biometryDomainState();
    std::lock_guard lock(mutex_);
    evaluatedPolicy_ = policy;
    evaluatedDomainState_ = std::move(domainState);
}

std::optional<AuthPolicy> AuthenticationContext::evaluatedPolicy() const {
    std::lock_guard lock(mutex_);
    return evaluatedPolicy_;
}

std::optional<Bytes> AuthenticationContext::evaluatedDomainState() const {
    std::lock_guard lock(mutex_);
    return evaluatedDomainState_;
}

void AuthenticationContext::invalidate() {
    std::lock_guard lock(mutex_);
    // Not reset by any method here, so each later evaluatePolicy throws invalidContext.
    invalidated_ = true;
    evaluatedPolicy_.reset();
    evaluatedDomainState_.reset();
}

}  // namespace tessaly
