#pragma once

#include <string>
#include <string_view>

namespace tessaly::storage {

// Removes Unicode white space and line breaks from both ends.
std::string trimmedWhitespace(std::string_view text);
// Equal as canonically equivalent Unicode (compared in NFC); case matters.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The name without its extension: the last dot and what follows; a leading dot starts none.
std::string deletingPathExtension(std::string_view name);
std::string lowercasedASCII(std::string_view text);
// Lower-cased in full Unicode, as the platform's text lower-casing does.
std::string lowercased(std::string_view text);

}  // namespace tessaly::storage
