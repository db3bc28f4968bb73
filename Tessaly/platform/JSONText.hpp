#pragma once

// JSON text written directly, without a document, byte for byte as nlohmann's dump()
// writes it: for stored files with many small records, where building the document costs
// more than the writing.

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaly {

// Appends the value as a JSON string: plain text as it is, anything that needs an escape
// (or is no valid UTF-8, which throws) through the library.
inline void appendJSONString(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    });
    if (!plain) {
        out += nlohmann::json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

}  // namespace tessaly
