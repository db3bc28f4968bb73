#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::storage {

// Standard alphabet, padded, no line breaks.
std::string base64Encode(ByteView bytes);
// Strict: the standard alphabet with correct padding, else none.
std::optional<Bytes> base64Decode(std::string_view text);

std::string lowercaseHex(ByteView bytes);

}  // namespace tessaly::storage
