#pragma once

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace tessaly::utf8 {

// Calls visit(scalar, bytes) for each scalar of the UTF-8 text in order; an
// ill-formed sequence arrives as a negative scalar with its bytes.
template <class Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
}

}  // namespace tessaly::utf8
