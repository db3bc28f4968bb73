#pragma once

// A URI reference (RFC 3986) that keeps every component in its percent-encoded form, so
// that "a%2Fb" and "a/b" stay different paths, and a port or user information survives a
// round trip. Characters a URI may not hold (a space, a non-ASCII letter, a lone "%") are
// percent-encoded while parsing instead of being refused.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct URL {
    std::optional<std::string> scheme;    // as written; compare lower-cased
    std::optional<std::string> user;      // encoded; none without "@"
    std::optional<std::string> password;  // encoded; none without ":" in the user information
    std::optional<std::string> host;      // encoded; none without an authority; an IPv6 literal without brackets
    std::optional<int> port;
    std::string path;                     // encoded
    std::optional<std::string> query;     // encoded, without "?"
    std::optional<std::string> fragment;  // encoded, without "#"

    // None for a malformed scheme, port or IPv6 literal.
    static std::optional<URL> parse(std::string_view text);

    // The reference written out again (RFC 3986 section 5.3).
    std::string string() const;

    // The reference resolved against this URL as base (RFC 3986 section 5.2); none when
    // this URL has no scheme or the reference does not parse.
    std::optional<URL> resolving(std::string_view reference) const;
    URL resolving(const URL& reference) const;

    // The path with its escapes resolved; none when an escape is malformed or not UTF-8.
    std::optional<std::string> decodedPath() const;
    std::optional<std::string> lowercasedScheme() const;
    std::optional<std::string> lowercasedHost() const;
    // The explicit port, else 443 for "https" and 80 for anything else.
    int effectivePort() const;

    bool operator==(const URL&) const = default;
};

// The characters each component may hold unescaped besides the unreserved ones.
enum class URLCharacters {
    path,          // sub-delims ":" "@" "/"
    pathSegment,   // the same without "/"
    query,         // path characters and "?"
    userInfo,      // sub-delims ":"
    host,          // sub-delims
    unreserved,    // nothing else
};

// Escapes every byte outside the set, a "%" included.
std::string percentEncoded(std::string_view text, URLCharacters allowed);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte is escaped.
std::string formURLEncoded(std::string_view text);

}  // namespace tessaly
