#pragma once

// The slug that tells repeated rows apart in accessibility identifiers (tag rows, tag chips):
// trimmed of white space and line breaks, lower-cased, spaces and "/" turned into "-". A name
// with nothing left after trimming takes the row's position instead.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

std::string rowSlug(std::string_view name, std::size_t position);

}  // namespace tessaly
