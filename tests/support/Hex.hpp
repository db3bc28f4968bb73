/*
 * Turns hex text into bytes and bytes into lowercase hex, so tests can write and compare binary
 * data as text.
 */
#pragma once

#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::testing {

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // -1 means no first digit is held. Separators may even split a pair: "4 a6" gives 0x4a, and
    // the odd last digit adds nothing.
    int high = -1;
    for (char c : hex) {
        int n = nibble(c);
        if (n < 0) continue;  // spaces and separators are ignored
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | n));
            high = -1;
        }
    }
    return out;
}

template <class Buffer>
std::string toHex(const Buffer& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // Without the cast a negative signed char would give a negative index.
        out.push_back(digits[static_cast<std::uint8_t>(b) >> 4]);
        out.push_back(digits[static_cast<std::uint8_t>(b) & 15]);
    }
    return out;
}

}  // namespace tessaly::testing
