/*
 * Splits URL text into components, puts them back together and resolves relative references
 * against a base. Parsing cuts from the outside in: scheme, authority, fragment, query, and
 * whatever remains is the path. Components other than the scheme and a bracketed host are escaped
 * as they are stored, so string() only joins them and decodedPath() has to decode. Absent and
 * empty are kept apart through optionals, which both reassembly and resolution depend on. The free
 * functions at the end encode raw text, where a percent sign is data and not the start of an
 * escape.
 */
#include "Tessaly/platform/net/URL.hpp"

#include <cstring>

#include "Tessaly/platform/URIGrammar.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {
namespace {

using uri::isAlpha;
using uri::isDigit;
using uri::isHex;
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminating zero of its list, so a zero byte has to be ruled out first.
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// The sets differ mainly in which delimiters stay literal: "a/b" is unchanged as a path but
// becomes "a%2Fb" as a pathSegment. The percent sign is in none of them, so callers that want to
// keep existing escapes must check for it beforehand.
bool isAllowed(char c, URLCharacters set) {
    if (isUnreserved(c)) return true;
    switch (set) {
    case URLCharacters::path: return isSubDelim(c) || c == ':' || c == '@' || c == '/';
    case URLCharacters::pathSegment: return isSubDelim(c) || c == ':' || c == '@';
    case URLCharacters::query: return isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    case URLCharacters::userInfo: return isSubDelim(c) || c == ':';
    case URLCharacters::host: return isSubDelim(c);
    case URLCharacters::unreserved: return false;
    }
    return false;
}

// Takes an unsigned byte because a negative char would give a negative index after the shift. 0xE9
// splits into 14 and 9 and is written as "%E9".
void appendEscape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// Keeps well-formed escapes and allowed characters; escapes everything else.
std::string escapingInvalid(std::string_view text, URLCharacters allowed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Two hex digits must follow for the escape to be kept. "%2F" passes unchanged, while
        // "100%" becomes "100%25".
        if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.append(text.substr(i, 3));
            i += 2;
        } else if (isAllowed(c, allowed)) {
            out += c;
        } else {
            appendEscape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Fills in user, password, host and port; false makes the whole parse fail.
bool parseAuthority(std::string_view authority, URL& url) {
    // The last '@' ends the user information, so "a@b@c" gives host "c" and user "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // The first colon separates the password, which may contain more: "u:p:q" gives password
        // "p:q". With "u:" the password is present but empty, with "u" it is absent.
        auto colon = info.find(':');
        url.user = escapingInvalid(info.substr(0, colon), URLCharacters::userInfo);
        if (colon != std::string_view::npos) url.password = escapingInvalid(info.substr(colon + 1), URLCharacters::userInfo);
    }
    std::string_view port;
    bool hasPort = false;
    // A bracketed host contains colons of its own, so it is cut out before a port is looked for.
    // It is stored without brackets, and string() restores them when it finds a colon.
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view literal = authority.substr(1, close - 1);
        if (literal.empty()) return false;
        for (char c : literal) {
            if (!isHex(c) && c != ':' && c != '.' && c != '%' && c != 'v' && c != 'V' && !isUnreserved(c)) return false;
        }
        url.host = std::string(literal);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            hasPort = true;
        }
    } else {
        auto colon = authority.find(':');
        url.host = escapingInvalid(authority.substr(0, colon), URLCharacters::host);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            hasPort = true;
        }
    }
    // A bare colon as in "host:" is accepted and leaves the port unset.
    if (hasPort && !port.empty()) {
        // Five digits give at most 99999, so the sum below can't overflow an int before the range
        // test.
        if (port.size() > 5) return false;
        int value = 0;
        for (char c : port) {
            if (!isDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 65535) return false;
        url.port = value;
    }
    return true;
}

// RFC 3986 section 5.2.4.
std::string removingDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // Keeps the slash that starts the next segment. At the root there is nothing to drop,
            // so "/../a" gives "/a".
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search skips a leading slash, so a segment moves together with the slash before
            // it and each pass consumes something.
            auto next = input.find('/', input[0] == '/' ? 1 : 0);
            output.append(input.substr(0, next));
            input = next == std::string_view::npos ? std::string_view() : input.substr(next);
        }
    }
    return output;
}

void copyAuthority(const URL& from, URL& to) {
    to.user = from.user;
    to.password = from.password;
    to.host = from.host;
    to.port = from.port;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    URL url;
    auto split = uri::splitScheme(text, ":/?#");
    if (!split) return std::nullopt;
    if (split->scheme) url.scheme = std::string(*split->scheme);
    text = split->rest;
    // Only "//" introduces an authority; without it the host stays unset and the text is all path,
    // query and fragment.
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        auto end = text.find_first_of("/?#");
        if (!parseAuthority(text.substr(0, end), url)) return std::nullopt;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    // The fragment is cut off before the query because it may contain '?': "a#b?c" has the
    // fragment "b?c" and no query.
    auto fragmentStart = text.find('#');
    if (fragmentStart != std::string_view::npos) {
        url.fragment = escapingInvalid(text.substr(fragmentStart + 1), URLCharacters::query);
        text = text.substr(0, fragmentStart);
    }
    auto queryStart = text.find('?');
    if (queryStart != std::string_view::npos) {
        url.query = escapingInvalid(text.substr(queryStart + 1), URLCharacters::query);
        text = text.substr(0, queryStart);
    }
    url.path = escapingInvalid(text, URLCharacters::path);
    return url;
}

std::string URL::string() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    if (host) {
        out += "//";
        if (user) {
            out += *user;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
        // Without this slash, host "h" and path "a" would run together as "//ha".
        if (!path.empty() && path[0] != '/') out += "/";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// The reference supplies everything from its first present component onwards, and the base fills
// in what comes before. The fragment is never inherited from the base.
URL URL::resolving(const URL& reference) const {
    URL target;
    if (reference.scheme) {
        target = reference;
        target.path = removingDotSegments(reference.path);
        return target;
    }
    target.scheme = scheme;
    target.fragment = reference.fragment;
    if (reference.host) {
        copyAuthority(reference, target);
        target.path = removingDotSegments(reference.path);
        target.query = reference.query;
        return target;
    }
    copyAuthority(*this, target);
    // An empty path refers to the base document: "?x" replaces its query, while "#f" keeps it.
    if (reference.path.empty()) {
        target.path = path;
        target.query = reference.query ? reference.query : query;
        return target;
    }
    target.query = reference.query;
    if (reference.path[0] == '/') {
        target.path = removingDotSegments(reference.path);
    } else if (host && path.empty()) {
        target.path = removingDotSegments("/" + reference.path);
    } else {
        // Drops the base's last segment: "/a/b" with "../c" merges to "/a/../c", which reduces to
        // "/c".
        auto slash = path.rfind('/');
        std::string merged = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        target.path = removingDotSegments(merged + reference.path);
    }
    return target;
}

// None when the base has no scheme or the reference doesn't parse. The overload taking a URL makes
// no such check.
std::optional<URL> URL::resolving(std::string_view reference) const {
    if (!scheme) return std::nullopt;
    auto parsed = parse(reference);
    if (!parsed) return std::nullopt;
    return resolving(*parsed);
}

std::optional<std::string> URL::decodedPath() const { return percentDecoded(path); }

std::optional<std::string> URL::lowercasedScheme() const {
    if (!scheme) return std::nullopt;
    return lowercased(*scheme);
}

std::optional<std::string> URL::lowercasedHost() const {
    if (!host) return std::nullopt;
    return lowercased(*host);
}

// The scheme is compared in lower case, so "HTTPS" gives 443 too. Any other scheme, or none, falls
// back to 80.
int URL::effectivePort() const {
    if (port) return *port;
    return lowercasedScheme() == "https" ? 443 : 80;
}

// Expects raw text. An existing "%20" comes out as "%2520", unlike in parse(), which keeps it.
std::string percentEncoded(std::string_view text, URLCharacters allowed) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isAllowed(c, allowed)) {
            out += c;
        } else {
            appendEscape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

// Form encoding has its own safe set, in which '~' is escaped. Since a space becomes '+', a
// literal plus must be escaped: "a b+c" gives "a+b%2Bc".
std::string formURLEncoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isAlpha(c) || isDigit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace tessaly
