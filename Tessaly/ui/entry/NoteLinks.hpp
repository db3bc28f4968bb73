#pragma once

// Links in notes and URL fields: found with ICU (addresses with a scheme, "www." names and
// e-mail addresses), and opened only for http, https and mailto; a text without a scheme
// opens as https. Everything else (file:, javascript:, custom schemes) is plain text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::NoteLinks {

struct Link {
    int start = 0;   // in UTF-16 code units, as Qt's text positions count
    int length = 0;  // in UTF-16 code units
    std::string url; // what opens
    bool operator==(const Link&) const = default;
};

std::vector<Link> detect(std::string_view text);
// The address to hand to the desktop, or none when it must not open.
std::optional<std::string> openableURL(std::string_view text);

}  // namespace tessaly::NoteLinks
