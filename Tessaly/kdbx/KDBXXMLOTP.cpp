// One-time-code settings read from an entry's string fields.

#include <map>

#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/platform/Base64.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {

namespace {

// Changes only the letters A to Z, independent of locale; other bytes, including those of UTF-8
// sequences, pass through.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Lenient reading: text that is no number, zero and negatives all give 30, so "0" becomes 30 and
// "45" stays 45. The result is at least 1 and has no upper limit.
std::int64_t periodOr30(std::string_view text) {
    auto value = KDBXXMLParser::parseInteger(text);
    return value && *value >= 1 ? *value : 30;
}

// Accepts 1 to 9, so "8" gives 8 while "10" and "x" give 6. parseKeeOTPQuery does not use this; it
// refuses sizes other than 6 and 8.
std::int64_t digitsOr6(std::string_view text) {
    auto value = KDBXXMLParser::parseInteger(text);
    return value && *value >= 1 && *value <= 9 ? *value : 6;
}

// The match is exact and upper case. Returning nothing for an unknown name leaves the choice to
// the caller: parseOTPAuthURL falls back to SHA-1, parseKeeOTPQuery rejects the whole query.
std::optional<TOTPAlgorithm> algorithmNamed(std::string_view upperCaseName) {
    if (upperCaseName == "SHA1") return TOTPAlgorithm::sha1;
    if (upperCaseName == "SHA256") return TOTPAlgorithm::sha256;
    if (upperCaseName == "SHA512") return TOTPAlgorithm::sha512;
    return std::nullopt;
}

// Null means the field is absent, which differs from a field with empty text. The pointer refers
// into the map and dies with the element.
const std::string* field(const StringFieldMap& fields, std::string_view name) {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
}

// Sets the secret alone; period, digits and algorithm keep the TOTPConfig defaults until the
// caller assigns them.
TOTPConfig configSealing(std::string_view secret, const SymmetricKey& sessionKey) {
    TOTPConfig config;
    config.secret = EncryptedValue::seal(secret, sessionKey);
    return config;
}

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A pair read as a base-16 integer the way the platform's parser reads one: a sign may lead.
int hexPair(char first, char second) noexcept {
    if (first == '+' || first == '-') {
        int digit = hexDigit(second);
        if (digit < 0) return -1;
        return first == '-' ? (digit == 0 ? 0 : -1) : digit;
    }
    int high = hexDigit(first), low = hexDigit(second);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::optional<TOTPConfig> KDBXXMLParser::EntryBuilder::makeTOTPConfig(const EntryBuilder& builder,
                                                                      const SymmetricKey& sessionKey) {
    // The address is decisive: if it does not parse, the result is empty and the other fields are
    // not tried.
    if (builder.otpURL && builder.otpURL->starts_with("otpauth://")) return parseOTPAuthURL(*builder.otpURL, sessionKey);

    const auto& fields = builder.customFields;
    if (auto* secret = field(fields, "TimeOtp-Secret-Base32"); secret && !secret->empty()) {
        TOTPConfig config = configSealing(*secret, sessionKey);
        auto* period = field(fields, "TimeOtp-Period");
        auto* length = field(fields, "TimeOtp-Length");
        auto* algorithm = field(fields, "TimeOtp-Algorithm");
        config.period = periodOr30(period ? std::string_view(*period) : "30");
        config.digits = digitsOr6(length ? std::string_view(*length) : "6");
        config.algorithm = algorithmNamed(algorithm ? std::string_view(*algorithm) : "SHA1").value_or(TOTPAlgorithm::sha1);
        return config;
    }

    if (auto* seed = field(fields, "TOTP Seed"); seed && !seed->empty()) {
        TOTPConfig config = configSealing(*seed, sessionKey);
        auto* settingsField = field(fields, "TOTP Settings");
        std::string_view settings = settingsField ? std::string_view(*settingsField) : "30;6";
        // "60;8;x" splits into period 60 and the rest "8;x", which is cut at the next semicolon to
        // 8 digits. Plain "60" has no separator, so substr takes the whole text as the period and
        // the digits stay 6.
        auto separator = settings.find(';');
        config.period = periodOr30(settings.substr(0, separator));
        std::string_view digits = "6";
        if (separator != std::string_view::npos) {
            digits = settings.substr(separator + 1);
            digits = digits.substr(0, digits.find(';'));
        }
        config.digits = digitsOr6(digits);
        // This format supplies no algorithm here, so the TOTPConfig default remains.
        return config;
    }

    // endString moves "otp" into otpURL, so that spelling is looked up there and the other two
    // among the custom fields. The name travels into the configuration, where build uses it to
    // find the text again.
    const std::pair<std::string_view, const std::string*> candidates[] = {
        {"otp", builder.otpURL ? &*builder.otpURL : nullptr},
        {"OTP", field(fields, "OTP")},
        {"Otp", field(fields, "Otp")},
    };
    for (const auto& [name, value] : candidates) {
        if (!value || !value->starts_with("key=")) continue;
        // A query that is refused does not end the search; the next spelling still gets its turn.
        if (auto config = parseKeeOTPQuery(*value, name, sessionKey)) return config;
    }
    return std::nullopt;
}

// Reads the query parameters by lower-cased name. A missing secret gives no configuration, while
// bad values for the other parameters fall back to 30 seconds, 6 digits and SHA-1.
std::optional<TOTPConfig> KDBXXMLParser::parseOTPAuthURL(std::string_view text, const SymmetricKey& sessionKey) {
    auto components = URLComponents::parse(text);
    if (!components) return std::nullopt;
    std::map<std::string, SecureString> parameters;
    if (components->queryItems) {
        for (const auto& item : *components->queryItems) {
            if (!item.value) continue;
            // try_emplace keeps the first of repeated names, so in "digits=6&Digits=8" the 6
            // counts.
            parameters.try_emplace(asciiLowercased(item.name), *item.value);
        }
    }
    auto secret = parameters.find("secret");
    if (secret == parameters.end()) return std::nullopt;
    auto text_or = [&](const char* name, std::string_view fallback) -> std::string_view {
        auto it = parameters.find(name);
        return it == parameters.end() ? fallback : std::string_view(it->second);
    };
    TOTPConfig config = configSealing(secret->second, sessionKey);
    config.period = periodOr30(text_or("period", "30"));
    config.digits = digitsOr6(text_or("digits", "6"));
    config.algorithm = algorithmNamed(asciiUppercased(text_or("algorithm", "SHA1"))).value_or(TOTPAlgorithm::sha1);
    return config;
}

// Stricter than the address parser: a bad or repeated known parameter refuses the whole query
// instead of being replaced by a default. Defaults apply only to parameters that are absent.
std::optional<TOTPConfig> KDBXXMLParser::parseKeeOTPQuery(std::string_view query, std::string_view fieldName,
                                                          const SymmetricKey& sessionKey) {
    // Only splits and decodes the parameters; nothing is ever fetched from this address.
    SecureString url("https://keeotp.invalid/?");
    url += query;
    auto components = URLComponents::parse(url);
    if (!components) return std::nullopt;
    static const std::string_view knownNames[] = {"key", "encoding", "type", "step", "size", "otphashmode"};
    std::map<std::string, SecureString> parameters;
    if (components->queryItems) {
        for (const auto& item : *components->queryItems) {
            // This comes before the name test, so even an unknown parameter without a value
            // refuses the query. Unknown ones that have a value are ignored.
            if (!item.value) return std::nullopt;
            std::string name = asciiLowercased(item.name);
            bool known = false;
            for (auto knownName : knownNames) known = known || name == knownName;
            if (!known) continue;
            // Names are already lower-cased, so "key" and "Key" count as a repeat.
            if (!parameters.try_emplace(name, *item.value).second) return std::nullopt;
        }
    }
    auto get = [&](const char* name) -> const SecureString* {
        auto it = parameters.find(name);
        return it == parameters.end() ? nullptr : &it->second;
    };
    auto* key = get("key");
    if (!key || key->empty()) return std::nullopt;
    if (auto* type = get("type"); type && asciiUppercased(*type) != "TOTP") return std::nullopt;
    std::int64_t period = 30, digits = 6;
    TOTPAlgorithm algorithm = TOTPAlgorithm::sha1;
    if (auto* step = get("step")) {
        auto value = parseInteger(*step);
        if (!value || *value < 1) return std::nullopt;
        period = *value;
    }
    if (auto* size = get("size")) {
        auto value = parseInteger(*size);
        if (!value || (*value != 6 && *value != 8)) return std::nullopt;
        digits = *value;
    }
    if (auto* mode = get("otphashmode")) {
        auto named = algorithmNamed(asciiUppercased(*mode));
        if (!named) return std::nullopt;
        algorithm = *named;
    }
    auto* encoding = get("encoding");
    auto bytes = decodeOTPSecret(*key, encoding ? std::string_view(*encoding) : "Base32");
    // Decoding happens now so that a key which does not fit its encoding is refused here, not when
    // a code is needed.
    if (!bytes || bytes->empty()) return std::nullopt;

    TOTPConfig config = configSealing(*key, sessionKey);
    // Two forms are kept: secret holds the key text as written, decodedSecret its bytes. With hex
    // encoding, "48656c6c6f" is ten characters of text and five bytes.
    config.decodedSecret = EncryptedValue::seal(ByteView(*bytes), sessionKey);
    // The query itself is sealed by the entry's builder, with the parse's own sealer.
    config.keeOTPSource = SealedKeeOTPSource{std::string(fieldName), EncryptedValue()};
    config.period = period;
    config.digits = digits;
    config.algorithm = algorithm;
    return config;
}

// Encoding names match in either case, and an unknown one gives nothing. The utf8 branch can
// return an empty result for an empty key, which is why the caller tests for emptiness too.
std::optional<SecureBytes> KDBXXMLParser::decodeOTPSecret(std::string_view key, std::string_view encoding) {
    std::string name = asciiLowercased(encoding);
    if (name == "base32") {
        auto normalized = normalizedBase32(key);
        if (!normalized) return std::nullopt;
        auto bytes = TOTPGenerator::decodeBase32(*normalized);
        if (!bytes || bytes->empty()) return std::nullopt;
        return bytes;
    }
    if (name == "base64") {
        auto bytes = base64DecodeSecure(key);
        if (!bytes || bytes->empty()) return std::nullopt;
        std::string again = base64Encode(*bytes);
        // Only text that encodes back to itself is accepted. "QQ==" stands for one byte, 0x41, and
        // passes; "QR==" differs only in unused bits, would encode back as "QQ==" and is refused.
        bool canonical = again == key;
        // The re-encoded copy holds the secret as well, so it is wiped before either return.
        wipe(again);
        if (!canonical) return std::nullopt;
        return bytes;
    }
    if (name == "hex") {
        // Digits are taken in pairs, so an odd length is refused. The lower bound rules out an
        // empty key, which the parity test alone would let through.
        if (key.size() < 2 || key.size() % 2 != 0) return std::nullopt;
        SecureBytes bytes;
        // Two characters make one byte, so this reserves the final size and the buffer does not
        // move while secret bytes are added.
        bytes.reserve(key.size() / 2);
        for (std::size_t i = 0; i < key.size(); i += 2) {
            int value = hexPair(key[i], key[i + 1]);
            if (value < 0) return std::nullopt;
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
        return bytes;
    }
    if (name == "utf8") return SecureBytes(key.begin(), key.end());
    return std::nullopt;
}

// Uses the generator's own normalization, so decodeOTPSecret hands decodeBase32 text in the form
// the generator itself produces.
std::optional<SecureString> KDBXXMLParser::normalizedBase32(std::string_view text) {
    return TOTPGenerator::normalizedBase32Secret(text);
}

}  // namespace tessaly
