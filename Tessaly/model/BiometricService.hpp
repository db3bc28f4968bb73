#pragma once

#include <string_view>

#include "Tessaly/model/KeychainService.hpp"

namespace tessaly {

enum class BiometryKind { none, faceID, touchID };

// The checks the machine offers and running them. Both authentications block until the
// user answers, so callers run them off the main thread; failures throw the platform's
// AuthenticationError unchanged (cancel, fallback, lockout... by its code).
namespace BiometricService {

bool canAuthenticateDeviceOwner();
BiometryKind biometryKind();
AuthenticatedBiometricContext authenticateDeviceOwner(std::string_view reason);
// The prompt offers "Use Password" after a failed attempt.
AuthenticatedBiometricContext authenticateWithBiometrics(std::string_view reason);

}  // namespace BiometricService
}  // namespace tessaly
