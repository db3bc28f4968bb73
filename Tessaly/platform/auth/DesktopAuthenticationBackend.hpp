#pragma once

#include "Tessaly/platform/auth/Authentication.hpp"
#include "Tessaly/platform/auth/PolkitDeviceOwnerCheck.hpp"

namespace tessaly {

// The desktop has no biometric check we can bind a key to: biometry is reported
// unavailable, so no composite key is ever stored without one. The device-owner check
// goes to polkit.
class DesktopAuthenticationBackend final : public AuthenticationBackend {
public:
    explicit DesktopAuthenticationBackend(PolkitDeviceOwnerCheck ownerCheck = PolkitDeviceOwnerCheck())
        : ownerCheck_(std::move(ownerCheck)) {}

    Availability canEvaluate(AuthPolicy policy) override;
    std::optional<AuthErrorCode> evaluate(AuthPolicy policy, std::string_view reason,
                                          std::string_view fallbackTitle) override;
    Bytes biometryDomainState() override { return {}; }

private:
    PolkitDeviceOwnerCheck ownerCheck_;
};

}  // namespace tessaly
