/*
 * Turns bytes into lowercase hex text, two digits per byte with the high half first: 0xA5 gives
 * "a5".
 */
#include "Tessaly/storage/Base64.hpp"

namespace tessaly::storage {

std::string lowercaseHex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

}  // namespace tessaly::storage
