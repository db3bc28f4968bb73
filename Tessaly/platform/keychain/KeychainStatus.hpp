#pragma once

#include <cstdint>

namespace tessaly {

// Keychain outcomes as the platform numbers them; user texts carry these numbers.
using OSStatus = std::int32_t;

namespace KeychainStatus {
constexpr OSStatus success = 0;
constexpr OSStatus userCanceled = -128;           // errSecUserCanceled
constexpr OSStatus param = -50;                   // errSecParam
constexpr OSStatus notAvailable = -25291;         // errSecNotAvailable: no keyring service
constexpr OSStatus authFailed = -25293;           // errSecAuthFailed
constexpr OSStatus duplicateItem = -25299;        // errSecDuplicateItem
constexpr OSStatus itemNotFound = -25300;         // errSecItemNotFound
constexpr OSStatus interactionNotAllowed = -25308;  // errSecInteractionNotAllowed
constexpr OSStatus decode = -26275;               // errSecDecode
constexpr OSStatus internalComponent = -2070;     // errSecInternalComponent
}  // namespace KeychainStatus

}  // namespace tessaly
