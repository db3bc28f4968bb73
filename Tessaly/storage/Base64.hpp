#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/settings/SettingsCoding.hpp"

namespace tessaly::storage {

// Standard alphabet, padded, no line breaks; decoding is strict.
inline std::string base64Encode(ByteView bytes) { return settings_coding::base64Encode(bytes); }
inline std::optional<Bytes> base64Decode(std::string_view text) { return settings_coding::base64Decode(text); }

std::string lowercaseHex(ByteView bytes);

}  // namespace tessaly::storage
