#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

// Turns a key file's bytes into its 32 bytes of key material; throws the key file's errors.
using KeyFileMaterial = std::function<SecureBytes(ByteView keyFileData)>;

// SHA-256 of SHA-256(password UTF-8, as entered) followed by the key file's material;
// an empty password is no component. Throws only what `keyMaterial` throws.
SecureBytes compositeKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData,
                         const KeyFileMaterial& keyMaterial);

}  // namespace tessaly::KDBXCrypto
