#pragma once

#include <string>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// One two-digit lower-case hexadecimal text per byte, in order.
std::vector<std::string> lowercaseHexPairs(ByteView bytes);
// The pairs joined with no separator.
std::string lowercaseHex(ByteView bytes);

}  // namespace tessaly
