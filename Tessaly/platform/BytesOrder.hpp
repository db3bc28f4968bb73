#pragma once

#include <algorithm>
#include <cstdint>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

// Orders buffers byte by byte, for the sets and maps keyed by them. std::less<Bytes> takes a
// memcmp shortcut whose length GCC 12 misjudges when optimising (a false -Wstringop-overread);
// comparing the elements keeps off it.
struct BytesOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](std::uint8_t x, std::uint8_t y) { return x < y; });
    }
};

}  // namespace tessaly
