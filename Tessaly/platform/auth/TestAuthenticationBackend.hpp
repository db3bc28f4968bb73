#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Tessaly/platform/auth/Authentication.hpp"

namespace tessaly {

// The test double: a scripted sensor. Tests choose what is available, queue the outcome
// of each prompt, change the enrolment, and read back the prompts that were shown.
class TestAuthenticationBackend final : public AuthenticationBackend {
public:
    struct Prompt {
        AuthPolicy policy;
        std::string reason;
        std::string fallbackTitle;
    };

    BiometryType biometryType = BiometryType::touchID;
    // Why biometrics cannot be evaluated (not enrolled, locked out...); none: they can.
    std::optional<AuthErrorCode> biometryUnavailable;
    std::optional<AuthErrorCode> deviceOwnerUnavailable;

    // Outcome of the next prompt; success when nothing is queued.
    void queueOutcome(std::optional<AuthErrorCode> outcome);
    // Adding or removing a finger: the enrolment token changes.
    void changeEnrollment();
    std::vector<Prompt> prompts() const;

    Availability canEvaluate(AuthPolicy policy) override;
    std::optional<AuthErrorCode> evaluate(AuthPolicy policy, std::string_view reason,
                                          std::string_view fallbackTitle) override;
    Bytes biometryDomainState() override;

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<AuthErrorCode>> outcomes_;
    std::vector<Prompt> prompts_;
    std::uint8_t enrollment_ = 1;
};

}  // namespace tessaly
