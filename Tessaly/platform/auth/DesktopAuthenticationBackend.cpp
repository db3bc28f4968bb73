/*
 * Refuses biometric policies with biometryNotAvailable and passes the device-owner policy to
 * ownerCheck_, returning its code unchanged. Both methods test the policy the same way, so
 * evaluate never prompts for a biometric check that canEvaluate reports as unavailable.
 */
#include "Tessaly/platform/auth/DesktopAuthenticationBackend.hpp"

namespace tessaly {

AuthenticationBackend::Availability DesktopAuthenticationBackend::canEvaluate(AuthPolicy policy) {
    if (policy == AuthPolicy::deviceOwnerAuthenticationWithBiometrics) {
        return {AuthErrorCode::biometryNotAvailable, BiometryType::none};
    }
    return {ownerCheck_.availability(), BiometryType::none};
}

std::optional<AuthErrorCode> DesktopAuthenticationBackend::evaluate(AuthPolicy policy, std::string_view reason,
                                                                    std::string_view) {
    if (policy == AuthPolicy::deviceOwnerAuthenticationWithBiometrics) return AuthErrorCode::biometryNotAvailable;
    return ownerCheck_.authenticate(reason);
}

}  // namespace tessaly
