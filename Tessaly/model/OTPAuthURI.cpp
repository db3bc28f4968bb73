/*
 * Turns a one-time-password link into checked settings, an issuer, an account name and a
 * normalised secret. Parsing runs from the scheme and code type through the query parameters to
 * the label and throws at the first failure, so the order of the checks decides which error a
 * caller sees. Absent optional parameters leave the defaults in place, while malformed ones are
 * errors.
 */
#include "Tessaly/model/OTPAuthURI.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <map>

#include "Tessaly/model/TOTPGenerator.hpp"
#include "Tessaly/model/UnicodeText.hpp"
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

// Unicode space separators and the tab.
bool isSpaceOrTab(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Gives the bytes to cut when trimming from the back: U+3000 takes 3, so the whole character goes
// at once.
std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The result is a view into the given text. Line breaks are not in the trimmed set and stop the
// loop.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty()) {
        auto [c, next] = unicode::scalarAt(text, 0);
        if (!isSpaceOrTab(c)) break;
        text.remove_prefix(next);
    }
    while (!text.empty()) {
        char32_t c = unicode::scalarBefore(text, text.size());
        if (!isSpaceOrTab(c)) break;
        text.remove_suffix(utf8Length(c));
    }
    return text;
}

// Text made of blanks alone counts as absent, which lets a blank issuer parameter fall back to the
// label.
std::optional<std::string> nonEmptyTrimmed(std::string_view text) {
    std::string_view t = trimmedSpacesAndTabs(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The root locale keeps the result independent of the user's language; Turkish rules, for one,
// would turn "i" into a dotted capital.
std::string uppercased(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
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
    // A lone sign, or a second one as in "+-5", ends here.
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // The error covers values beyond 64 bits, the end position covers trailing text such as "30s".
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive. The subtraction is done
        // unsigned, where it wraps: 0 - 5 becomes 2^64 - 5, which casts to -5, and the lowest
        // value needs no signed negation that would overflow.
        if (magnitude > std::uint64_t{INT64_MAX} + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > std::uint64_t{INT64_MAX}) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return unicode::lowercased(a) == unicode::lowercased(b);
}

}  // namespace

OTPAuthURIError::OTPAuthURIError(Code code) : TypedError(code, caseName(code)) {}

OTPAuthURI OTPAuthURI::parse(std::string_view text) {
    using enum OTPAuthURIErrorCode;
    std::string_view link = unicode::trimmed(text);

    auto components = URLComponents::parse(link);
    if (!components || !components->scheme) fail(notAnOTPAuthURI);
    if (!equalsIgnoringCase(*components->scheme, "otpauth")) fail(notAnOTPAuthURI);
    if (!components->host || !equalsIgnoringCase(*components->host, "totp")) fail(unsupportedType);

    // The first occurrence of a name that carries a value wins.
    std::map<std::string, SecureString, std::less<>> parameters;
    if (components->queryItems) {
        for (auto& item : *components->queryItems) {
            if (!item.value) continue;
            // Lower-casing makes "Secret" and "secret" one parameter, and try_emplace leaves an
            // entry that already exists untouched.
            parameters.try_emplace(unicode::lowercased(item.name), std::move(*item.value));
        }
    }
    auto parameter = [&](std::string_view name) -> const SecureString* {
        auto found = parameters.find(name);
        return found == parameters.end() ? nullptr : &found->second;
    };

    // Tested before the secret, so a Steam link is reported as an unsupported type even when its
    // secret is missing.
    if (auto encoder = parameter("encoder"); encoder && equalsIgnoringCase(*encoder, "steam")) {
        fail(unsupportedType);
    }

    auto secretText = parameter("secret");
    if (!secretText) fail(missingOrInvalidSecret);
    auto secretBytes = TOTPGenerator::decodeBase32(*secretText);
    // Text that decodes to no bytes at all is refused as well.
    if (!secretBytes || secretBytes->empty()) fail(missingOrInvalidSecret);

    OTPAuthURI result;
    if (auto algorithm = parameter("algorithm")) {
        auto parsed = totpAlgorithmFromRawValue(uppercased(*algorithm));
        if (!parsed) fail(invalidParameter);
        result.algorithm = *parsed;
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
    // The first colon splits the label: "Acme: bob" gives the issuer "Acme" and, after trimming,
    // the account "bob". Further colons stay in the account.
    if (auto colon = label.find(':'); colon != std::string_view::npos) {
        labelIssuer = label.substr(0, colon);
        account = label.substr(colon + 1);
    }
    // The parameter takes precedence; the label's issuer is used when the parameter is missing or
    // blank.
    if (auto issuer = parameter("issuer")) result.issuer = nonEmptyTrimmed(*issuer);
    if (!result.issuer && labelIssuer) result.issuer = nonEmptyTrimmed(*labelIssuer);
    result.accountName = nonEmptyTrimmed(account);

    // Lowercase the scheme and the code type; the label and query keep their case.
    std::size_t authority = link.find("://") + 3;
    std::size_t end = link.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = link.size();
    std::string prefix = unicode::lowercased(link.substr(0, end));
    result.rawURI.assign(prefix.begin(), prefix.end());
    result.rawURI.append(link.substr(end));

    // Encoding the decoded bytes again gives differently written copies of one secret the same
    // text.
    result.secret = TOTPGenerator::encodeBase32(*secretBytes);
    return result;
}

}  // namespace tessaly
