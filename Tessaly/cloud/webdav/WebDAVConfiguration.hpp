#pragma once

// What describes one WebDAV account: the form's configuration, the stored credential, and
// the rules that turn a typed address into the canonical base address, the account id and
// the label.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/net/URL.hpp"

namespace tessaly {

enum class WebDAVURLErrorCode { empty, malformed, insecureScheme, missingHost };

// Callers word these themselves; what() is only the case's name.
class WebDAVURLError : public TypedError<WebDAVURLErrorCode> {
public:
    explicit WebDAVURLError(WebDAVURLErrorCode code);
};

struct WebDAVConnectionConfiguration {
    std::string serverURL;
    std::string username;
    SecureString password;
    bool allowsUnencryptedHTTP = false;

    bool operator==(const WebDAVConnectionConfiguration&) const = default;

    // The canonical base address: trimmed, lower-case scheme ("https", or "http" when
    // allowed) and host, no default port, no user information, a path ending in one "/".
    // Throws WebDAVURLError.
    static URL normalizedServerURL(std::string_view text, bool allowsUnencryptedHTTP);
    // "webdav-" and the first 16 bytes, in hex, of SHA-256(address "\n" user name).
    static std::string accountID(const URL& normalized, std::string_view username);
    // user "@" host, ":" and the port when it is not the scheme's default, and the decoded
    // path without its trailing "/".
    static std::string displayName(const URL& normalized, std::string_view username);
};

struct WebDAVCredential {
    std::string serverURL;  // a normalised address, ending in "/"
    std::string username;
    SecureString password;

    bool operator==(const WebDAVCredential&) const = default;

    // The stored JSON object {"serverURL", "username", "password"}, in a zeroing buffer.
    SecureBytes encoded() const;
    // Throws JSONDecodingError when a member is missing or not a string.
    static WebDAVCredential decoded(ByteView json);
};

}  // namespace tessaly
