#pragma once

// The slug that tells repeated rows apart in accessibility identifiers (tag rows, tag chips,
// suggestions): trimmed of white space and line breaks, lower-cased, spaces and "/" turned
// into "-". A name with nothing left after trimming takes the row's position instead.

#include <cstddef>
#include <string>
#include <string_view>

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

inline std::string rowSlug(std::string_view name, std::size_t position) {
    const std::string_view trimmed = unicode::trimmed(name);
    if (trimmed.empty()) return std::to_string(position);
    std::string slug = unicode::lowercased(trimmed);
    for (char& c : slug)
        if (c == ' ' || c == '/') c = '-';
    return slug;
}

}  // namespace tessaly
