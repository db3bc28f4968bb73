#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/auth/Authentication.hpp"

namespace tessaly {

// The device-owner check on the desktop: polkit's CheckAuthorization for an action of our
// own whose policy asks for the user's own password. Where no polkit authority or agent
// answers, the check is unavailable and callers ask for the database's master password.
class PolkitDeviceOwnerCheck {
public:
    static constexpr std::string_view actionId = "qx.lume.calvento.device-owner";

    // busAddress: the system bus when none; tests name another bus.
    explicit PolkitDeviceOwnerCheck(std::optional<std::string> busAddress = std::nullopt)
        : busAddress_(std::move(busAddress)) {}

    // None when the check can be made (an authority answers and could ask the user).
    std::optional<AuthErrorCode> availability() const;
    // Asks the user; blocks until the agent's dialog is answered. None on success. The agent
    // shows the action's own message: polkit takes no text from an untrusted caller.
    std::optional<AuthErrorCode> authenticate(std::string_view reason) const;

private:
    std::optional<std::string> busAddress_;
};

}  // namespace tessaly
