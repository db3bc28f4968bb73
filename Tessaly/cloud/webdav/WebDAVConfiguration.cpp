/*
 * Turns a typed server address into one canonical URL, derives an account's id and label from it,
 * and packs the credential into JSON bytes and back. The id and label functions take the URL as
 * given, so it has to pass through normalizedServerURL first, or one server could get several ids.
 * Failures surface as typed errors, for a bad address as for unreadable credential bytes.
 */
#include "Tessaly/cloud/webdav/WebDAVConfiguration.hpp"

#include <nlohmann/json.hpp>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/CloudModels.hpp"

namespace tessaly {
namespace {

const char* caseName(WebDAVURLErrorCode code) {
    switch (code) {
    case WebDAVURLErrorCode::empty: return "empty";
    case WebDAVURLErrorCode::malformed: return "malformed";
    case WebDAVURLErrorCode::insecureScheme: return "insecureScheme";
    case WebDAVURLErrorCode::missingHost: return "missingHost";
    }
    return "";
}

// Two lower-case digits per byte, high half first, with leading zeros kept: 0x0A gives "0a".
std::string hexString(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

}  // namespace

WebDAVURLError::WebDAVURLError(WebDAVURLErrorCode code) : TypedError(code, caseName(code)) {}

URL WebDAVConnectionConfiguration::normalizedServerURL(std::string_view text, bool allowsUnencryptedHTTP) {
    std::string_view trimmed = unicode::trimmed(text);
    if (trimmed.empty()) throw WebDAVURLError(WebDAVURLErrorCode::empty);
    auto url = URL::parse(trimmed);
    if (!url || !url->scheme) throw WebDAVURLError(WebDAVURLErrorCode::malformed);
    url->scheme = url->lowercasedScheme();
    if (url->scheme != "https" && !(url->scheme == "http" && allowsUnencryptedHTTP)) {
        throw WebDAVURLError(WebDAVURLErrorCode::insecureScheme);
    }
    if (!url->host || url->host->empty()) throw WebDAVURLError(WebDAVURLErrorCode::missingHost);
    url->host = url->lowercasedHost();
    // An explicit default port is dropped, so https with :443 and without it give one account id;
    // 8443 stays.
    if (url->port == (url->scheme == "https" ? 443 : 80)) url->port.reset();
    while (!url->path.empty() && url->path.back() == '/') url->path.pop_back();
    // Exactly one slash ends the path: "/dav//" becomes "/dav/" and an empty path "/".
    url->path += '/';
    // A password typed into the address would otherwise end up in the account id and in
    // every request line; the credential carries it instead.
    url->user.reset();
    url->password.reset();
    return *url;
}

std::string WebDAVConnectionConfiguration::accountID(const URL& normalized, std::string_view username) {
    // The password is left out, so changing it keeps the id. Any change to this text or to the
    // normalization gives existing accounts new ids, under which their stored credentials are not
    // found.
    std::string material = normalized.string() + "\n";
    material += username;
    auto digest = crypto::sha256(view(material));
    // Half of the 32-byte digest is kept, giving 32 hex digits after the prefix.
    return "webdav-" + hexString(ByteView(digest).first(16));
}

std::string WebDAVConnectionConfiguration::displayName(const URL& normalized, std::string_view username) {
    std::string path = normalized.decodedPath().value_or(normalized.path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string host = normalized.host.value_or("");
    // Two accounts on one host that differ by port only must not look alike.
    const int schemeDefault = normalized.lowercasedScheme() == "https" ? 443 : 80;
    if (normalized.port && *normalized.port != schemeDefault) {
        // Brackets keep the colons of an IPv6 host apart from the port: "::1" with 8443 becomes
        // "[::1]:8443".
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        host += ":" + std::to_string(*normalized.port);
    }
    return std::string(username) + "@" + host + path;
}

SecureBytes WebDAVCredential::encoded() const {
    nlohmann::json object = {{"serverURL", serverURL}, {"username", username},
                             {"password", std::string(password.begin(), password.end())}};
    std::string text = object.dump();
    SecureBytes out(text.begin(), text.end());
    // The text and the JSON object hold the password in ordinary strings, so both are wiped once
    // the result has its copy.
    wipe(text);
    wipe(object["password"].get_ref<std::string&>());
    return out;
}

WebDAVCredential WebDAVCredential::decoded(ByteView json) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded value
    // and meets the same error as a JSON array.
    nlohmann::json object = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        throw JSONDecodingError(JSONDecodingErrorCode::dataCorrupted, "The credential is not a JSON object.");
    }
    // Wipes the parsed password on every exit, including when a required field throws. The type
    // check matters because get_ref throws on a non-string, and a throw from a destructor ends the
    // program.
    struct Wiper {
        nlohmann::json& object;
        ~Wiper() {
            if (auto it = object.find("password"); it != object.end() && it->is_string()) wipe(it->get_ref<std::string&>());
        }
    } wiper{object};
    WebDAVCredential credential;
    credential.serverURL = jsonfield::requiredString(object, "serverURL");
    credential.username = jsonfield::requiredString(object, "username");
    std::string password = jsonfield::requiredString(object, "password");
    credential.password.assign(password.begin(), password.end());
    wipe(password);
    return credential;
}

}  // namespace tessaly
