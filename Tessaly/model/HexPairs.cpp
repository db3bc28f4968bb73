/*
 * Turns bytes into lower-case hexadecimal text by indexing a digit table with the high four bits,
 * then the low four, so 0xa5 gives "a5".
 */
#include "Tessaly/model/HexPairs.hpp"

namespace tessaly {

namespace {
constexpr char digits[] = "0123456789abcdef";
}

std::vector<std::string> lowercaseHexPairs(ByteView bytes) {
    std::vector<std::string> pairs;
    pairs.reserve(bytes.size());
    for (auto b : bytes) pairs.push_back({digits[b >> 4], digits[b & 0x0f]});
    return pairs;
}

std::string lowercaseHex(ByteView bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

}  // namespace tessaly
