/*
 * Splits a URI reference into scheme, host, path and query items. The text is cut at its
 * delimiters first and the pieces are percent-decoded afterwards, so an escaped delimiter stays
 * data. A decoded piece must be well-formed UTF-8, and one that fails makes the whole result none.
 * parse works from left to right on what is left once the fragment is gone; parseHost yields the
 * same host but skips the path and query when the text is plain ASCII.
 */
#include "Tessaly/platform/URLComponents.hpp"

#include "Tessaly/platform/URIGrammar.hpp"

#include <cstring>

namespace tessaly {

namespace {

using uri::hexValue;
using uri::isDigit;

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        // Eight ASCII bytes at a time: most text is ASCII throughout.
        if (std::uint64_t word; n - i >= 8 && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080u) == 0)) {
            i += 8;
            continue;
        }
        std::uint8_t b = s[i];
        std::size_t extra;
        std::uint32_t min;
        std::uint32_t c;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, c = b & 0x07;
        } else {
            return false;
        }
        // The sequence is cut off by the end of the text.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            c = c << 6 | (s[i + k] & 0x3F);
        }
        // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

template <class Out>
bool percentDecodeInto(std::string_view text, Out& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // The run up to the next escape in one piece.
            std::size_t next = std::min(text.find('%', i), text.size());
            out.append(text.data() + i, next - i);
            // The loop's ++i then lands on the escape itself, or on the end.
            i = next - 1;
            continue;
        }
        // Both digits must be there: "%41" has size 3 and passes with i = 0, while "%4" fails.
        if (i + 2 >= text.size()) return false;
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    // Checked only on the finished bytes, since one character may span several escapes: "%C3%A9"
    // is valid, "%C3" alone is not.
    return isValidUtf8(out);
}

template <class Out>
std::optional<Out> decodedAs(std::string_view text) {
    Out out;
    if (!percentDecodeInto(text, out)) return std::nullopt;
    return out;
}

std::optional<std::string> hostOf(std::string_view authority) {
    // User information ends at the last "@" and is dropped without being decoded or checked.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 address contains colons, so the port is looked for only after the "]". The
    // brackets stay part of the host.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The port is checked for digits and then discarded. An empty one, as in "host:", passes, and
    // its range is not tested.
    for (char c : port) {
        if (!isDigit(c)) return std::nullopt;
    }
    return decodedAs<std::string>(host);
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) { return decodedAs<std::string>(text); }

// On failure out is not restored: it holds what was decoded up to that point.
bool percentDecode(std::string_view text, std::string& out) { return percentDecodeInto(text, out); }

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    URLComponents result;
    std::string_view rest = text;

    // Drop the fragment first: it ends everything else.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

    // A colon in the first segment of a reference without a scheme is not allowed.
    auto split = uri::splitScheme(rest, ":/?");
    if (!split) return std::nullopt;
    if (split->scheme) result.scheme = std::string(*split->scheme);
    rest = split->rest;

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        result.host = hostOf(authority);
        if (!result.host) return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }

    std::string_view query;
    bool hasQuery = false;
    // Cut before decoding, so "%3F" in the path becomes a literal question mark and starts no
    // query.
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
        hasQuery = true;
    }
    auto path = decodedAs<std::string>(rest);
    if (!path) return std::nullopt;
    result.path = std::move(*path);

    if (hasQuery) {
        std::vector<QueryItem> items;
        std::size_t start = 0;
        // "a=1&b&c=" gives three items: a with "1", b with no value, c with an empty one. An empty
        // query still gives one item with an empty name.
        for (;;) {
            std::size_t amp = query.find('&', start);
            std::string_view item = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
            QueryItem parsed;
            auto eq = item.find('=');
            auto name = decodedAs<std::string>(item.substr(0, eq));
            if (!name) return std::nullopt;
            parsed.name = std::move(*name);
            if (eq != std::string_view::npos) {
                // Values are decoded straight into a SecureString, so no plain string holds the
                // decoded text on the way. A "+" stays a plus.
                parsed.value = decodedAs<SecureString>(item.substr(eq + 1));
                if (!parsed.value) return std::nullopt;
            }
            items.push_back(std::move(parsed));
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
        result.queryItems = std::move(items);
    }
    return result;
}

std::optional<std::string> URLComponents::parseHost(std::string_view text) {
    // Printable ASCII without escapes: the path and the query decode whatever they hold, so
    // only the scheme and the authority can fail.
    bool plain = true;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        plain &= byte >= 0x20 && byte < 0x7f && byte != '%';
    }
    if (!plain) {
        // A text that does not parse and one without a host both give none.
        auto url = parse(text);
        return url ? std::move(url->host) : std::nullopt;
    }
    std::string_view rest = text;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto split = uri::splitScheme(rest, ":/?");
    if (!split) return std::nullopt;
    rest = split->rest;
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    return hostOf(rest.substr(0, rest.find_first_of("/?")));
}

}  // namespace tessaly
