/*
 * Turns a typed FTP address into one canonical URL, derives the account id, display name and
 * connection target from that URL, and converts the credential to and from JSON.
 * normalizedServerURL comes first, since it is the step that checks the address and throws a
 * specific error; the other functions expect its result. Parsing goes through parseAddress both
 * for typed text and for the canonical URL, so the two are read by the same rules. Host and path
 * stay percent-encoded in the URL and are decoded only for display or for the connection. No state
 * is kept between calls.
 */
#include "Tessaly/cloud/ftp/FTPConfiguration.hpp"

#include <nlohmann/json.hpp>

#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URLComponents.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/URIGrammar.hpp"

namespace tessaly {

namespace {

const char* urlErrorHint(FTPURLErrorCode code) {
    switch (code) {
    case FTPURLErrorCode::empty: return "empty FTP address";
    case FTPURLErrorCode::malformed: return "malformed FTP address";
    case FTPURLErrorCode::unsupportedScheme: return "the address does not start with ftp://";
    case FTPURLErrorCode::unencryptedNotAllowed: return "unencrypted FTP is not allowed";
    case FTPURLErrorCode::missingHost: return "the FTP address has no host";
    }
    return "FTP address error";
}

using uri::isAlpha;
using uri::isDigit;
using uri::isHex;
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Percent-encodes what a URL may not hold here instead of refusing it; well-formed escapes
// stay as they are.
std::string encoded(std::string_view text, bool (*allowed)(char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Keeping a well-formed escape makes a second pass change nothing, so a canonical URL can
        // be parsed again. With a space not allowed, "a b%20c%" becomes "a%20b%20c%25": the last
        // percent sign has no two hex digits after it and is escaped itself.
        if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += text.substr(i, 3);
            i += 2;
        } else if (c != '%' && allowed(c)) {
            out.push_back(c);
        } else {
            auto b = static_cast<unsigned char>(c);
            out += {'%', hex[b >> 4], hex[b & 15]};
        }
    }
    return out;
}

bool hostCharacter(char c) { return isUnreserved(c) || isSubDelim(c); }
bool pathCharacter(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// The generic parts of an address (RFC 3986), host and path percent-encoded.
struct AddressParts {
    std::optional<std::string> scheme;
    bool hasAuthority = false;
    std::string host;  // IPv6 literals keep their brackets
    // The digits as typed, leading zeros included; unset when there is no port or nothing follows
    // the colon.
    std::optional<std::string> portText;
    std::string path;
};

// Returns none only for broken syntax. A missing scheme or host is left in the result for the
// caller to judge, so that it can report the more exact error.
std::optional<AddressParts> parseAddress(std::string_view text) {
    AddressParts parts;
    // The fragment goes first, so that a slash, colon or question mark inside it cannot be taken
    // for a delimiter.
    if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    // A colon ends a scheme only when it comes before any slash or question mark; "/a:b" is a path
    // without a scheme.
    if (auto end = text.find_first_of(":/?"); end != std::string_view::npos && text[end] == ':') {
        // An empty scheme is no scheme: the address then lacks "ftp://", which is what the
        // user is told.
        std::string_view scheme = text.substr(0, end);
        if (!scheme.empty() && !isAlpha(scheme[0])) return std::nullopt;
        for (char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        if (!scheme.empty()) parts.scheme = std::string(scheme);
        text.remove_prefix(end + 1);
    }
    if (text.starts_with("//")) {
        parts.hasAuthority = true;
        text.remove_prefix(2);
        auto end = text.find_first_of("/?");
        std::string_view authority = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
        // Drops a user name and password typed into the address, so they never reach the URL.
        // Searching from the end copes with an '@' inside the password: "u:p@q@host" leaves
        // "host".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view port;
        bool hasPort = false;
        // An IPv6 literal holds colons of its own, so the port is looked for only after the
        // closing bracket: "[::1]:2121" gives host "[::1]" and port "2121".
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view literal = authority.substr(1, close - 1);
            for (char c : literal) {
                if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
            }
            parts.host = "[" + unicode::lowercased(literal) + "]";
            std::string_view rest = authority.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':') return std::nullopt;
                port = rest.substr(1);
                hasPort = true;
            }
        } else {
            auto colon = authority.find(':');
            parts.host = encoded(unicode::lowercased(authority.substr(0, colon)), hostCharacter);
            if (colon != std::string_view::npos) {
                port = authority.substr(colon + 1);
                hasPort = true;
            }
        }
        for (char c : port) {
            if (!isDigit(c)) return std::nullopt;
        }
        if (hasPort && !port.empty()) parts.portText = std::string(port);
    }
    if (auto mark = text.find('?'); mark != std::string_view::npos) text = text.substr(0, mark);
    parts.path = encoded(text, pathCharacter);
    return parts;
}

std::string decodedOrRaw(const std::string& text) {
    auto decoded = percentDecoded(text);
    return decoded ? *decoded : text;
}

std::string bracketless(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

FTPURLError::FTPURLError(FTPURLErrorCode code) : TypedError(code, urlErrorHint(code)) {}

std::string FTPConnectionConfiguration::normalizedServerURL(std::string_view text, bool allowsUnencryptedFTP) {
    std::string trimmed(unicode::trimmed(text));
    if (trimmed.empty()) throw FTPURLError(FTPURLErrorCode::empty);
    // Lets the user type a bare host. Text that already has "://" keeps its own scheme, which is
    // checked below.
    if (trimmed.find("://") == std::string::npos) trimmed = "ftp://" + trimmed;
    auto parts = parseAddress(trimmed);
    if (!parts) throw FTPURLError(FTPURLErrorCode::malformed);
    if (!parts->scheme) throw FTPURLError(FTPURLErrorCode::unsupportedScheme);
    std::string scheme = parts->scheme.value();
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "ftp") throw FTPURLError(FTPURLErrorCode::unsupportedScheme);
    if (!allowsUnencryptedFTP) throw FTPURLError(FTPURLErrorCode::unencryptedNotAllowed);
    // Empty brackets pass the parser's character check, so they are caught here as a missing host.
    if (!parts->hasAuthority || parts->host.empty() || parts->host == "[]") {
        throw FTPURLError(FTPURLErrorCode::missingHost);
    }
    std::optional<unsigned long> port;
    if (parts->portText) {
        const std::string& digits = *parts->portText;
        std::size_t first = digits.find_first_not_of('0');
        // Leading zeros are dropped before the length is tested, so "0021" counts as 21. More than
        // five remaining digits become 100000, which the range check refuses, and std::stoul never
        // sees a number too large for it. All zeros give 0, refused as well.
        std::string_view significant = first == std::string::npos ? "0" : std::string_view(digits).substr(first);
        port = significant.size() > 5 ? 100000ul : std::stoul(std::string(significant));
    }
    // The default port is left out, so that an address with ":21" and one without it give the same
    // URL and thus the same account id.
    if (port == 21ul) port.reset();
    if (port && (*port < 1 || *port > 65535)) throw FTPURLError(FTPURLErrorCode::malformed);
    std::string path = parts->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    path.push_back('/');
    std::string url = "ftp://" + parts->host;
    if (port) {
        url += ':';
        url += std::to_string(*port);
    }
    return url + path;
}

std::string FTPConnectionConfiguration::accountID(std::string_view normalizedURL, std::string_view username) {
    // An encoded URL holds no raw line break, so the first one marks where the user name starts
    // and two different pairs cannot yield the same text.
    std::string material = std::string(normalizedURL) + "\n" + std::string(username);
    Bytes digest = crypto::sha256(view(material));
    // The first 16 bytes of the digest give 32 hex digits. Changing this, or the normalization
    // before it, would give existing accounts new ids.
    return "ftp-" + lowercaseHex(ByteView(digest.data(), 16));
}

std::string FTPConnectionConfiguration::displayName(std::string_view normalizedURL, std::string_view username) {
    std::string name = std::string(username) + "@";
    auto parts = parseAddress(normalizedURL);
    if (!parts) return name;
    name += bracketless(decodedOrRaw(parts->host));
    if (parts->portText) name += ":" + *parts->portText;
    std::string path = decodedOrRaw(parts->path);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path != "/") name += path;
    return name;
}

std::optional<FTPServerLocation> FTPServerLocation::from(std::string_view normalizedURL) {
    auto parts = parseAddress(normalizedURL);
    if (!parts || parts->host.empty()) return std::nullopt;
    FTPServerLocation location;
    location.host = bracketless(decodedOrRaw(parts->host));
    if (location.host.empty()) return std::nullopt;
    // Five digits at most keep std::stoul in range; without a usable port the location keeps its
    // default.
    if (parts->portText && parts->portText->size() <= 5) {
        unsigned long port = std::stoul(*parts->portText);
        if (port <= 65535) location.port = static_cast<std::uint16_t>(port);
    }
    std::string base = decodedOrRaw(parts->path);
    // Only the slash that separates host and path is removed. "/pub/" becomes "pub" and "/"
    // becomes empty, while "//etc/" becomes "/etc" and keeps its leading slash.
    if (!base.empty() && base[0] == '/') base.erase(0, 1);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    location.basePath = std::move(base);
    return location;
}

SecureString FTPCredential::encodedJSON() const {
    nlohmann::ordered_json object;
    object["serverURL"] = serverURL;
    object["username"] = username;
    object["password"] = std::string(password.begin(), password.end());
    std::string text = object.dump();
    SecureString out(text.begin(), text.end());
    // The plain text and the password inside the JSON object are wiped once the secure copy
    // exists.
    wipe(text);
    wipe(object["password"].get_ref<std::string&>());
    return out;
}

std::optional<FTPCredential> FTPCredential::decodeJSON(ByteView bytes) {
    // With exceptions turned off, malformed input gives a discarded value, which fails the object
    // check below and returns none.
    nlohmann::json object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    auto wipeAll = [&] {
        if (object.is_object()) {
            for (auto& [key, value] : object.items()) {
                if (value.is_string()) wipe(value.get_ref<std::string&>());
            }
        }
    };
    if (!object.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* url = text("serverURL");
    const std::string* user = text("username");
    const std::string* password = text("password");
    std::optional<FTPCredential> credential;
    if (url && user && password) {
        credential = FTPCredential{*url, *user, SecureString(password->begin(), password->end())};
    }
    // The three pointers lead into the JSON object, so wiping must wait until the credential has
    // copied their text.
    wipeAll();
    return credential;
}

}  // namespace tessaly
