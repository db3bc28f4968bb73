#pragma once

#include <cstdint>

namespace tessaly {

// How a biometric unlock attempt ended. The last three end without a key and without a failure:
// nothing is counted and the unlock screen puts the focus into the password field.
enum class BiometricUnlockOutcome : std::uint8_t { unlocked, failed, interactionNotAllowed, fallbackRequested, cancelled };

}  // namespace tessaly
