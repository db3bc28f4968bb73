#pragma once

// What describes one FTP account: the connect form's configuration, the stored credential,
// the address rules and the server location every operation derives from the address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class FTPURLErrorCode { empty, malformed, unsupportedScheme, unencryptedNotAllowed, missingHost };

// Callers word these themselves; what() is only a developer's hint.
class FTPURLError : public TypedError<FTPURLErrorCode> {
public:
    explicit FTPURLError(FTPURLErrorCode code);
    bool operator==(const FTPURLError& o) const { return code() == o.code(); }
};

struct FTPConnectionConfiguration {
    std::string serverURL;  // as typed
    std::string username;
    SecureString password;
    bool allowsUnencryptedFTP = false;

    bool operator==(const FTPConnectionConfiguration&) const = default;

    // The canonical absolute address ("ftp://host[:port]/path/"), or FTPURLError.
    static std::string normalizedServerURL(std::string_view text, bool allowsUnencryptedFTP);
    // "ftp-" and 32 hex digits of SHA-256 over the address, LF and the user name.
    static std::string accountID(std::string_view normalizedURL, std::string_view username);
    // "user@host[:port][/path]".
    static std::string displayName(std::string_view normalizedURL, std::string_view username);
};

struct FTPCredential {
    std::string serverURL;  // normalised, ends in "/"
    std::string username;
    SecureString password;

    bool operator==(const FTPCredential&) const = default;

    // {"serverURL":…,"username":…,"password":…}; the text holds the password.
    SecureString encodedJSON() const;
    // None when a member is missing or not a string, or the bytes are not JSON.
    static std::optional<FTPCredential> decodeJSON(ByteView bytes);
};

struct FTPServerLocation {
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 21;
    std::string basePath;  // percent-decoded, no first "/", no trailing "/"

    bool operator==(const FTPServerLocation&) const = default;

    // None when the address has no usable host.
    static std::optional<FTPServerLocation> from(std::string_view normalizedURL);
};

}  // namespace tessaly
