/*
 * Plays back scripted results in place of a real prompt. Each evaluate that passes the
 * availability check records a prompt and takes the oldest queued outcome; a refused one does
 * neither, so its outcome stays queued for the next.
 */
#include "Tessaly/platform/auth/TestAuthenticationBackend.hpp"

namespace tessaly {

void TestAuthenticationBackend::queueOutcome(std::optional<AuthErrorCode> outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(outcome);
}

void TestAuthenticationBackend::changeEnrollment() {
    std::lock_guard lock(mutex_);
    ++enrollment_;
}

std::vector<TestAuthenticationBackend::Prompt> TestAuthenticationBackend::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

AuthenticationBackend::Availability TestAuthenticationBackend::canEvaluate(AuthPolicy policy) {
    std::lock_guard lock(mutex_);
    if (policy == AuthPolicy::deviceOwnerAuthentication) return {deviceOwnerUnavailable, biometryType};
    if (biometryType == BiometryType::none) return {AuthErrorCode::biometryNotAvailable, biometryType};
    return {biometryUnavailable, biometryType};
}

std::optional<AuthErrorCode> TestAuthenticationBackend::evaluate(AuthPolicy policy, std::string_view reason,
                                                                 std::string_view fallbackTitle) {
    // Must come before the lock: canEvaluate takes the same mutex, which is not recursive.
    if (auto unavailable = canEvaluate(policy).error) return unavailable;
    std::lock_guard lock(mutex_);
    prompts_.push_back({policy, std::string(reason), std::string(fallbackTitle)});
    // An empty queue means success, just as a queued none does.
    if (outcomes_.empty()) return std::nullopt;
    auto outcome = outcomes_.front();
    outcomes_.pop_front();
    return outcome;
}

Bytes TestAuthenticationBackend::biometryDomainState() {
    std::lock_guard lock(mutex_);
    // The second byte follows the enrolment count: B1 01 at first, B1 02 after one change.
    return Bytes{0xB1, enrollment_};
}

}  // namespace tessaly
