/*
 * Counts failed unlocks and turns the count into a wait, then words the refusal and sorts
 * biometric errors for the unlock screen. Each failure that earns a wait sets two deadlines: a
 * monotonic one that decides when unlocking may resume, and a wall-clock one for display. The
 * object takes no lock of its own.
 */
#include "Tessaly/session/UnlockBackoff.hpp"

#include <cmath>
#include <limits>

#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/session/SessionTypes.hpp"

namespace tessaly {

std::optional<double> UnlockBackoff::delay(int failedAttempts) noexcept {
    // Three failures give 2^1 = 2 seconds, six give 2^4 = 16, and from seven on the wait stays at
    // 30.
    if (failedAttempts < 3) return std::nullopt;
    // 2^(n-2) reaches 32 at n = 7; stop doubling before it can overflow.
    return failedAttempts >= 7 ? 30.0 : std::ldexp(1.0, failedAttempts - 2);
}

std::optional<int> UnlockBackoff::remainingSeconds() const {
    if (!deadlineUptime_) return std::nullopt;
    const double left = *deadlineUptime_ - clock_->uptime();
    // The deadline itself already counts as allowed. Rounding up below means 0.2 seconds left
    // reads as 1, so a running wait never shows 0.
    if (left <= 0) return std::nullopt;
    return static_cast<int>(std::ceil(left));
}

std::optional<int> UnlockBackoff::recordFailure() {
    // Stops at the largest int, since overflowing a signed count is undefined behaviour.
    if (failedAttempts_ < std::numeric_limits<int>::max()) ++failedAttempts_;
    auto wait = delay(failedAttempts_);
    if (!wait) return std::nullopt;
    // Counted from this failure, so it replaces a wait still running instead of adding to it.
    deadlineUptime_ = clock_->uptime() + *wait;
    lockoutUntil_ = clock_->now().advanced(*wait);
    return static_cast<int>(std::ceil(*wait));
}

// Clears the count along with both deadlines; with the count kept, the next failure could start a
// long wait at once.
void UnlockBackoff::reset() noexcept {
    failedAttempts_ = 0;
    deadlineUptime_.reset();
    lockoutUntil_.reset();
}

DatabaseOpenFailure DatabaseViewModelTypes::lockoutFailure(int remainingSeconds,
                                                           std::optional<DatabaseOpenDiagnostics> diagnostics) {
    DatabaseOpenFailure f;
    f.title = "Too Many Failed Attempts";
    f.summary = "Calvento is temporarily slowing down unlock attempts. Try again in " +
                std::to_string(remainingSeconds) + " seconds.";
    f.technicalDetails = "Unlock temporarily rate-limited after repeated authentication failures.";
    f.errorCode = "auth.locked_out";
    f.category = DatabaseOpenFailure::Category::authentication;
    f.diagnostics = std::move(diagnostics);
    return f;
}

std::optional<BiometricUnlockOutcome> DatabaseViewModelTypes::readFailureKind(const std::exception& error) {
    auto auth = dynamic_cast<const AuthenticationError*>(&error);
    // The pointer form of dynamic_cast yields null for other error types, which are thus reported
    // as real failures.
    if (!auth) return std::nullopt;
    switch (auth->code()) {
        case AuthErrorCode::notInteractive: return BiometricUnlockOutcome::interactionNotAllowed;
        case AuthErrorCode::userFallback: return BiometricUnlockOutcome::fallbackRequested;
        case AuthErrorCode::userCancel:
        case AuthErrorCode::systemCancel:
        case AuthErrorCode::appCancel: return BiometricUnlockOutcome::cancelled;
        default: return std::nullopt;
    }
}

}  // namespace tessaly
