#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

// The two checks the desktop can be asked for; values as the platform numbers them.
enum class AuthPolicy : int {
    deviceOwnerAuthenticationWithBiometrics = 1,
    deviceOwnerAuthentication = 2,  // biometrics or the user's own password
};

enum class BiometryType { none, touchID, faceID, opticID };

// Outcomes of a failed or impossible check, numbered as the platform numbers them so that
// callers can tell cancel, fallback and lockout apart.
enum class AuthErrorCode : int {
    authenticationFailed = -1,
    userCancel = -2,
    userFallback = -3,
    systemCancel = -4,
    passcodeNotSet = -5,  // here: no authentication agent can ask for the password
    biometryNotAvailable = -6,
    biometryNotEnrolled = -7,
    biometryLockout = -8,
    appCancel = -9,
    invalidContext = -10,
    notInteractive = -1004,
};

class AuthenticationError : public TypedError<AuthErrorCode> {
public:
    explicit AuthenticationError(AuthErrorCode code);
    int status() const noexcept { return static_cast<int>(code()); }
};

std::string authenticationErrorText(AuthErrorCode code);

// What does the actual checking: the desktop backend (no biometrics; the device-owner check
// through polkit) or the test backend. Calls that show a prompt block until it is answered.
class AuthenticationBackend {
public:
    struct Availability {
        std::optional<AuthErrorCode> error;  // none: the policy can be evaluated
        BiometryType biometryType = BiometryType::none;
    };

    virtual ~AuthenticationBackend() = default;
    virtual Availability canEvaluate(AuthPolicy policy) = 0;
    // None on success.
    virtual std::optional<AuthErrorCode> evaluate(AuthPolicy policy, std::string_view reason,
                                                  std::string_view fallbackTitle) = 0;
    // A token of the enrolled biometric identities; it changes when they change.
    virtual Bytes biometryDomainState() = 0;
};

// The process's backend: the desktop one unless a test put another in place.
std::shared_ptr<AuthenticationBackend> currentAuthenticationBackend();
void setAuthenticationBackendForTesting(std::shared_ptr<AuthenticationBackend> backend);

// One authentication session, as the platform's context object: evaluate a policy once,
// then hand the context to a keychain read so that the read needs no second prompt.
class AuthenticationContext {
public:
    AuthenticationContext();
    explicit AuthenticationContext(std::shared_ptr<AuthenticationBackend> backend);

    // Offered on the biometric prompt after a failed attempt.
    void setLocalizedFallbackTitle(std::string title);
    // Shown when something other than evaluatePolicy prompts through this context (a
    // keychain read of a protected item); empty until set.
    void setLocalizedReason(std::string reason);
    std::string localizedReason() const;
    // A context that may never prompt.
    void setInteractionNotAllowed(bool notAllowed);
    bool interactionNotAllowed() const;

    // False with the reason in *error when the policy cannot be evaluated.
    bool canEvaluatePolicy(AuthPolicy policy, std::optional<AuthErrorCode>* error = nullptr);
    // Valid after canEvaluatePolicy.
    BiometryType biometryType() const;

    // Blocks until the user answers; throws AuthenticationError on any failure.
    void evaluatePolicy(AuthPolicy policy, std::string_view reason);

    // Set by a successful evaluation.
    std::optional<AuthPolicy> evaluatedPolicy() const;
    // The enrolment the evaluation was made against (biometric evaluations only).
    std::optional<Bytes> evaluatedDomainState() const;
    // Forgets a successful evaluation; later uses need a new one.
    void invalidate();

    AuthenticationBackend& backend() const { return *backend_; }

private:
    std::shared_ptr<AuthenticationBackend> backend_;
    mutable std::mutex mutex_;
    std::string fallbackTitle_;
    std::string localizedReason_;
    bool interactionNotAllowed_ = false;
    bool invalidated_ = false;
    BiometryType biometryType_ = BiometryType::none;
    std::optional<AuthPolicy> evaluatedPolicy_;
    std::optional<Bytes> evaluatedDomainState_;
};

}  // namespace tessaly
