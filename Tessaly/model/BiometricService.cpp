/*
 * Asks the platform which owner checks can run and runs them, handing back the context that
 * passed. Each query uses a short-lived context of its own, while an authentication keeps its
 * context alive in the result.
 */
#include "Tessaly/model/BiometricService.hpp"

namespace tessaly::BiometricService {
namespace {

// A null fallbackTitle leaves the context's own title in place. The context is returned only if
// evaluatePolicy() does not throw.
AuthenticatedBiometricContext evaluate(AuthPolicy policy, std::string_view reason, const char* fallbackTitle) {
    auto context = std::make_shared<AuthenticationContext>();
    if (fallbackTitle) context->setLocalizedFallbackTitle(fallbackTitle);
    context->evaluatePolicy(policy, reason);
    return {std::move(context)};
}

}  // namespace

bool canAuthenticateDeviceOwner() {
    return AuthenticationContext().canEvaluatePolicy(AuthPolicy::deviceOwnerAuthentication);
}

BiometryKind biometryKind() {
    AuthenticationContext context;
    // A biometric check that cannot run now gives none, whatever sensor there is.
    if (!context.canEvaluatePolicy(AuthPolicy::deviceOwnerAuthenticationWithBiometrics)) return BiometryKind::none;
    switch (context.biometryType()) {
        case BiometryType::faceID: return BiometryKind::faceID;
        case BiometryType::touchID: return BiometryKind::touchID;
        default: return BiometryKind::none;
    }
}

AuthenticatedBiometricContext authenticateDeviceOwner(std::string_view reason) {
    return evaluate(AuthPolicy::deviceOwnerAuthentication, reason, nullptr);
}

AuthenticatedBiometricContext authenticateWithBiometrics(std::string_view reason) {
    return evaluate(AuthPolicy::deviceOwnerAuthenticationWithBiometrics, reason, "Use Password");
}

}  // namespace tessaly::BiometricService
