#pragma once

#include <string>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::kdbxwrite {

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(ByteView bytes);

}  // namespace tessaly::kdbxwrite
