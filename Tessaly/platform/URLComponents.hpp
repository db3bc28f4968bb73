#pragma once

// Splits a URI reference into its components (RFC 3986), decoding percent-escapes in the
// host, the path and query item names and values. A "+" stays a "+". Characters that a URI
// may not hold unescaped (a space in a pasted label, say) are taken as they stand; control
// characters, malformed escapes and escapes that decode to invalid UTF-8 make the text
// unparseable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

struct URLComponents {
    struct QueryItem {
        std::string name;
        // None when the item has no "=". Values may carry secrets, hence the zeroing string.
        std::optional<SecureString> value;
    };

    std::optional<std::string> scheme;
    std::optional<std::string> host;  // none without an authority
    std::string path;
    std::optional<std::vector<QueryItem>> queryItems;  // none without a "?"

    static std::optional<URLComponents> parse(std::string_view text);
    // The host that parse() gives, none where it gives none or no host; the path and query
    // are only checked, not decoded (the identity refresh reads 100,000 addresses).
    static std::optional<std::string> parseHost(std::string_view text);
};

// Resolves %XX escapes; none for a malformed escape or a result that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);
// The same into a buffer the caller reuses; false where percentDecoded gives none (out is then undefined).
bool percentDecode(std::string_view text, std::string& out);

}  // namespace tessaly
