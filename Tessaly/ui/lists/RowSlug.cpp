/*
 * Turns a name into a row slug byte by byte, without collapsing runs: "Work / Home" becomes
 * "work---home" at any position.
 */
#include "Tessaly/ui/lists/RowSlug.hpp"

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

std::string rowSlug(std::string_view name, std::size_t position) {
    const std::string_view trimmed = unicode::trimmed(name);
    if (trimmed.empty()) return std::to_string(position);
    std::string slug = unicode::lowercased(trimmed);
    for (char& c : slug)
        if (c == ' ' || c == '/') c = '-';
    return slug;
}

}  // namespace tessaly
