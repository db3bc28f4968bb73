#pragma once

#include <optional>
#include <string_view>

#include "Tessaly/model/SymmetricKey.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

// SHA-256 of SHA-256(password UTF-8, as entered) followed by the key file's material;
// an empty password is no component. Throws only KeyFileProcessor::KeyFileError.
SymmetricKey compositeKey(std::optional<std::string_view> password, std::optional<ByteView> keyFileData);

}  // namespace tessaly::KDBXCrypto
