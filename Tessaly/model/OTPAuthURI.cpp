#include "Tessaly/model/OTPAuthURI.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <map>

#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly {

namespace {

const char* caseName(OTPAuthURIErrorCode code) {
    switch (code) {
        case OTPAuthURIErrorCode::notAnOTPAuthURI: return "notAnOTPAuthURI";
        case OTPAuthURIErrorCode::unsupportedType: return "unsupportedType";
        case OTPAuthURIErrorCode::missingOrInvalidSecret: return "missingOrInvalidSecret";
        case OTPAuthURIErrorCode::invalidParameter: return "invalidParameter";
    }
    return "invalidParameter";
}

[[noreturn]] void fail(OTPAuthURIErrorCode code) { throw OTPAuthURIError(code); }

// Decodes the code point at the start (forward) or end (backward) of the text; -1 when the
// bytes there are not UTF-8, so they count as text rather than white space.
std::pair<char32_t, std::size_t> firstCodePoint(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > s.size()) return {char32_t(-1), 1};
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) c = c << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    return {c, n};
}

std::pair<char32_t, std::size_t> lastCodePoint(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = firstCodePoint(s.substr(start));
    if (start + n != s.size()) return {char32_t(-1), 1};
    return {c, n};
}

// Unicode space separators and the tab.
bool isSpaceOrTab(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isWhitespaceOrNewline(char32_t c) {
    return isSpaceOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <class Predicate>
std::string_view trimmed(std::string_view text, Predicate isTrimmed) {
    while (!text.empty()) {
        auto [c, n] = firstCodePoint(text);
        if (!isTrimmed(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        auto [c, n] = lastCodePoint(text);
        if (!isTrimmed(c)) break;
        text.remove_suffix(n);
    }
    return text;
}

std::optional<std::string> nonEmptyTrimmed(std::string_view text) {
    std::string_view t = trimmed(text, isSpaceOrTab);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

template <class String>
String recased(std::string_view text, bool upper) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper) {
        u.toUpper(icu::Locale::getRoot());
    } else {
        u.toLower(icu::Locale::getRoot());
    }
    String out;
    u.toUTF8String(out);
    return out;
}

// A decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > std::uint64_t{INT64_MAX} + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > std::uint64_t{INT64_MAX}) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

OTPAuthURIError::OTPAuthURIError(Code code) : TypedError(code, caseName(code)) {}

OTPAuthURI OTPAuthURI::parse(std::string_view text) {
    using enum OTPAuthURIErrorCode;
    std::string_view link = trimmed(text, isWhitespaceOrNewline);

    auto components = URLComponents::parse(link);
    if (!components || !components->scheme) fail(notAnOTPAuthURI);
    if (!equalsIgnoringCase(*components->scheme, "otpauth")) fail(notAnOTPAuthURI);
    if (!components->host || !equalsIgnoringCase(*components->host, "totp")) fail(unsupportedType);

    // The first occurrence of a name that carries a value wins.
    std::map<std::string, SecureString, std::less<>> parameters;
    if (components->queryItems) {
        for (auto& item : *components->queryItems) {
            if (!item.value) continue;
            parameters.try_emplace(asciiLowercased(item.name), std::move(*item.value));
        }
    }
    auto parameter = [&](std::string_view name) -> const SecureString* {
        auto found = parameters.find(name);
        return found == parameters.end() ? nullptr : &found->second;
    };

    if (auto encoder = parameter("encoder"); encoder && recased<std::string>(*encoder, false) == "steam") {
        fail(unsupportedType);
    }

    auto secretText = parameter("secret");
    if (!secretText) fail(missingOrInvalidSecret);
    auto secretBytes = TOTPGenerator::decodeBase32(*secretText);
    if (!secretBytes || secretBytes->empty()) fail(missingOrInvalidSecret);

    OTPAuthURI result;
    if (auto algorithm = parameter("algorithm")) {
        std::string name = recased<std::string>(*algorithm, true);
        if (name == "SHA1") {
            result.algorithm = TOTPAlgorithm::sha1;
        } else if (name == "SHA256") {
            result.algorithm = TOTPAlgorithm::sha256;
        } else if (name == "SHA512") {
            result.algorithm = TOTPAlgorithm::sha512;
        } else {
            fail(invalidParameter);
        }
    }
    if (auto digits = parameter("digits")) {
        auto value = parseInteger(*digits);
        if (!value || *value < 1 || *value > 9) fail(invalidParameter);
        result.digits = *value;
    }
    if (auto period = parameter("period")) {
        auto value = parseInteger(*period);
        if (!value || *value < 1) fail(invalidParameter);
        result.period = *value;
    }

    std::string_view label = components->path;
    if (label.starts_with('/')) label.remove_prefix(1);
    std::optional<std::string_view> labelIssuer;
    std::string_view account = label;
    if (auto colon = label.find(':'); colon != std::string_view::npos) {
        labelIssuer = label.substr(0, colon);
        account = label.substr(colon + 1);
    }
    if (auto issuer = parameter("issuer")) result.issuer = nonEmptyTrimmed(*issuer);
    if (!result.issuer && labelIssuer) result.issuer = nonEmptyTrimmed(*labelIssuer);
    result.accountName = nonEmptyTrimmed(account);

    // Lowercase the scheme and the code type; the label and query keep their case.
    std::size_t authority = link.find("://") + 3;
    std::size_t end = link.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = link.size();
    result.rawURI = recased<SecureString>(link.substr(0, end), false);
    result.rawURI.append(link.substr(end));

    result.secret = TOTPGenerator::encodeBase32(*secretBytes);
    return result;
}

}  // namespace tessaly
