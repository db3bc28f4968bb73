#pragma once

// Character classes and the scheme rule of RFC 3986, shared by the URI readers.

#include <optional>
#include <string_view>

namespace tessaly::uri {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool isHex(char c) { return hexValue(c) >= 0; }

constexpr bool isValidScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

struct SchemeSplit {
    std::optional<std::string_view> scheme;  // none when the reference has no scheme
    std::string_view rest;                   // what follows "scheme:"
};

// A scheme is the text before a ":" that comes before any of the delimiters; none (a
// malformed reference) when that text is not a valid scheme.
constexpr std::optional<SchemeSplit> splitScheme(std::string_view text, std::string_view delimiters) {
    auto end = text.find_first_of(delimiters);
    if (end == std::string_view::npos || text[end] != ':') return SchemeSplit{std::nullopt, text};
    std::string_view scheme = text.substr(0, end);
    if (!isValidScheme(scheme)) return std::nullopt;
    return SchemeSplit{scheme, text.substr(end + 1)};
}

}  // namespace tessaly::uri
