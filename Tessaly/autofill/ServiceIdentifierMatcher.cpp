/*
 * Picks the entries that fit the hosts a credential request names. Request identifiers and entry
 * URLs go through the same host parsing and normalisation, so the two sides can be compared as
 * plain text. Matching asks whether an entry's host is a requested one or lies below it, and its
 * loose mode also accepts substrings; the same-site search instead looks for a different host
 * under the same registrable domain. The overloads for raw pointers, shared pointers and values
 * all lead into the same two templates, and the value forms copy the entries found. Between calls
 * only the public suffix list and a per-thread buffer are kept.
 */
#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"

#include <libpsl.h>

#include <algorithm>
#include <unordered_set>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URLComponents.hpp"

namespace tessaly::ServiceIdentifierMatcher {
namespace {

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII is folded byte by byte. One byte of 0x80 or above sends the whole text down the Unicode
// path, because a letter of several bytes can't be lowered one char at a time.
std::string lower(std::string_view text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and never
    // reach 0x80.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// White space and line breaks off both ends; a text that starts and ends with a visible
// ASCII character (nearly every URL) skips the Unicode property lookups.
std::string_view trim(std::string_view text) {
    // The same cast is not needed here: as a signed char a non-ASCII byte is negative, as an
    // unsigned one it is above 0x7F, and either way it is not visible.
    auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
    return unicode::trimmed(text);
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-cased text contains `lowered`, without lower-casing a copy when the
// text is ASCII (the common case, searched once per entry and requested host).
bool lowercasedContains(std::string_view text, std::string_view lowered) {
    // Only the text's side is folded, so `lowered` must already be in lower case:
    // "Example.COM/login" contains "example.com" but would never be found to contain "Example".
    if (!isASCII(text)) return lower(text).find(lowered) != std::string::npos;
    auto found = std::search(text.begin(), text.end(), lowered.begin(), lowered.end(),
                             [](char a, char b) { return asciiLower(a) == b; });
    // With both texts empty, search returns end() although an empty text is contained in any
    // other, so that case is answered separately, as find would.
    return found != text.end() || lowered.empty();
}

// Characters that make a text no URL at all rather than a URL with an odd part.
bool isForbiddenInURL(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
    switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        return true;
    default:
        return false;
    }
}

// The host of an absolute URL or a network-path reference, percent-escapes resolved (into
// `decoded`, which the answer then points into); none when the text is no URL or names no host.
std::optional<std::string_view> rawHost(std::string_view text, std::string& decoded) {
    // The whole text is checked, not just the host, so a space in the path is enough for no
    // answer.
    if (text.empty() || std::any_of(text.begin(), text.end(), isForbiddenInURL)) return std::nullopt;
    std::string_view rest = text;
    // Skips a scheme, a letter followed by letters, digits, "+", "-" or "." up to a colon.
    // "example.com:8080" also reads as one: "8080" is left, the "//" test fails, and hostInto gets
    // its host on the second try.
    if (isASCIIAlpha(rest.front())) {
        std::size_t i = 1;
        while (i < rest.size() && (isASCIIAlpha(rest[i]) || isASCIIDigit(rest[i]) || rest[i] == '+' ||
                                   rest[i] == '-' || rest[i] == '.'))
            ++i;
        if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
    }
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // An IPv6 address has colons of its own, so the brackets mark the host rather than the last
    // colon: "[::1]:8080" gives "::1". After the closing bracket only the end or a colon may
    // follow.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        // An empty port passes, so "example.com:" still names example.com, while "example.com:abc"
        // names no host.
        if (!std::all_of(port.begin(), port.end(), isASCIIDigit)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (host.find('%') == std::string_view::npos) return host;
    auto unescaped = percentDecoded(host);
    if (!unescaped) return std::nullopt;
    decoded = std::move(*unescaped);
    return std::string_view(decoded);
}

void normalizeInto(std::string_view text, std::string& out) {
    text = trim(text);
    if (isASCII(text)) {
        out.assign(text);
        for (char& c : out) c = asciiLower(c);
    } else {
        out = unicode::lowercased(text);
    }
    while (!out.empty() && out.back() == '.') out.pop_back();
    if (out.starts_with("www.")) out.erase(0, 4);
}

// The normalised host of a URL text, read as it stands or with "https://" in front.
bool hostInto(std::string_view text, std::string& out) {
    // Must outlive `host`, which points into it when the host had percent-escapes.
    std::string decoded;
    auto host = rawHost(text, decoded);
    if (!host) {
        // A bare "example.com/login" has no "//" and fails the first reading; with the prefix it
        // yields "example.com".
        std::string prefixed = "https://" + std::string(text);
        host = rawHost(prefixed, decoded);
        // `out` is left untouched on failure, so a caller that reuses a buffer has to look at the
        // result first.
        if (!host) return false;
        normalizeInto(*host, out);
        return true;
    }
    normalizeInto(*host, out);
    return true;
}

// Loaded on first use and kept until the process ends; the static's initialisation is thread-safe.
// psl_builtin() gives null when libpsl was built without data, and psl_latest then looks for a
// list on the system.
const psl_ctx_t* publicSuffixList() {
    static const psl_ctx_t* list = [] {
        const psl_ctx_t* builtin = psl_builtin();
        return builtin ? builtin : psl_latest(nullptr);
    }();
    return list;
}

// The requested hosts of `matchingEntries`: each normalised twice; empty hosts are left
// out, since an empty text is a substring of every address.
std::unordered_set<std::string> requestedHosts(std::span<const CredentialServiceIdentifier> identifiers) {
    std::unordered_set<std::string> hosts;
    for (const auto& identifier : identifiers) {
        auto host = hostForServiceIdentifier(identifier);
        if (!host) continue;
        std::string normalized = normalizedHost(*host);
        if (!normalized.empty()) hosts.insert(std::move(normalized));
    }
    return hosts;
}

// The dot before the parent keeps "badexample.com" from counting as a subdomain of "example.com".
// For "mail.example.com" the index is 16 - 11 - 1 = 4, the dot. The size test comes first because
// it keeps that index from wrapping below zero.
bool isSubdomainOf(std::string_view host, std::string_view parent) {
    return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

// The URL fields of an entry without copying them: url, then the additional URLs.
template <class Visit>
void forEachURLField(const KPEntry& entry, Visit&& visit) {
    // The main URL is visited even when empty; the additional ones are skipped when empty.
    visit(std::string_view(entry.url));
    for (const auto& [name, value] : entry.customFields) {
        if (!value.empty() && unicode::hasCharacterPrefix(name, "KP2A_URL_")) visit(std::string_view(value));
    }
}

template <class Visit>
void forEachWebURL(const KPEntry& entry, Visit&& visit) {
    forEachURLField(entry, [&](std::string_view field) {
        if (!isAppIdentifier(field)) visit(field);
    });
}

// Strict mode accepts a URL whose host equals a requested host or lies below it: an entry for
// mail.example.com fits a request for example.com, but not the other way round. Loose mode tries
// substrings of the URL first and the title last. The visitor can't stop the walk, so `matched`
// makes it pass over the remaining URLs.
bool matches(const KPEntry& entry, const std::unordered_set<std::string>& hosts, bool strict) {
    bool matched = false;
    forEachWebURL(entry, [&](std::string_view url) {
        if (matched) return;
        if (!strict) {
            matched = std::any_of(hosts.begin(), hosts.end(),
                                  [&](const std::string& requested) { return lowercasedContains(url, requested); });
            // The host of a plain ASCII address is a piece of the address lower-cased, so a
            // requested host it equals or ends in is a substring too: no need to parse it.
            if (matched || (isASCII(url) && url.find('%') == std::string_view::npos)) return;
        }
        // Reused to save an allocation per URL. It may still hold the host of an earlier URL, so
        // `host` counts only when `hasHost` is true.
        thread_local std::string hostBuffer;
        bool hasHost = hostInto(url, hostBuffer);
        const std::string& host = hostBuffer;
        for (const auto& requested : hosts) {
            if (hasHost && (host == requested || isSubdomainOf(host, requested))) {
                matched = true;
                return;
            }
        }
    });
    // A title that repeats the entry's application identifier is no evidence for a web host:
    // "AB12CD34EF.com.example.app" would otherwise match a request for "example.app".
    if (matched || strict || isAppIdentifierTitled(entry)) return matched;
    return std::any_of(hosts.begin(), hosts.end(),
                       [&](const std::string& requested) { return lowercasedContains(entry.title, requested); });
}

// True when a web URL of the entry shares a registrable domain with the request but sits on
// another host: shop.example.com for a request naming login.example.com. An entry on
// login.example.com itself is not reported for that request, as matchingEntries covers it.
bool isSameSite(const KPEntry& entry, const std::vector<std::string>& requestedHostList,
                const std::unordered_set<std::string>& requestedDomains) {
    bool same = false;
    forEachWebURL(entry, [&](std::string_view url) {
        if (same) return;
        auto host = hostFromURLString(url);
        if (!host) return;
        auto domain = registrableDomain(normalizedHost(*host));
        if (!domain || !requestedDomains.contains(*domain)) return;
        for (const auto& requested : requestedHostList) {
            // Hosts without a dot, such as "localhost", never count as part of a site.
            if (*host != requested && host->find('.') != std::string::npos &&
                requested.find('.') != std::string::npos) {
                same = true;
                return;
            }
        }
    });
    return same;
}

// The entries, in order, that have not expired by `now` and that `keep` accepts; each one
// is a pointer, plain or shared, and is handed on as it came.
template <class Pointer, class Keep>
std::vector<Pointer> unexpiredWhere(std::span<const Pointer> entries, Date now, Keep&& keep) {
    std::vector<Pointer> result;
    for (const Pointer& entry : entries) {
        // The null test has to come first, and the expiry test spares expired entries the URL
        // parsing in `keep`.
        if (entry && !entry->isExpired(now) && keep(*entry)) result.push_back(entry);
    }
    return result;
}

// The pointers lead into the caller's span and are valid only as long as its entries stay in
// place.
std::vector<const KPEntry*> pointersTo(std::span<const KPEntry> entries) {
    std::vector<const KPEntry*> pointers;
    pointers.reserve(entries.size());
    for (const auto& entry : entries) pointers.push_back(&entry);
    return pointers;
}

std::vector<KPEntry> copiesOf(const std::vector<const KPEntry*>& pointers) {
    std::vector<KPEntry> out;
    out.reserve(pointers.size());
    for (const auto* entry : pointers) out.push_back(*entry);
    return out;
}

}  // namespace

std::string normalizedHost(std::string_view text) {
    std::string host;
    normalizeInto(text, host);
    return host;
}

std::optional<std::string> hostFromURLString(std::string_view text) {
    std::string host;
    if (!hostInto(text, host)) return std::nullopt;
    return host;
}

// A domain identifier is normalised without URL parsing. A URL that names no host is handed back
// as it stands, so the result isn't always a normalised host.
std::optional<std::string> hostForServiceIdentifier(const CredentialServiceIdentifier& identifier) {
    switch (identifier.type) {
    case CredentialServiceIdentifier::Type::app: return std::nullopt;
    case CredentialServiceIdentifier::Type::domain: return normalizedHost(identifier.identifier);
    case CredentialServiceIdentifier::Type::URL: break;
    }
    if (auto host = hostFromURLString(identifier.identifier)) return host;
    return identifier.identifier;
}

// Accepts ten upper-case letters or digits followed by dotted groups, such as
// "AB12CD34EF.com.example.app". "example123.com" fails at its first lower-case letter and stays a
// web URL.
bool isAppIdentifier(std::string_view urlField) {
    std::string_view text = trim(urlField);
    // Ten characters, a dot and one more make twelve, so the indexing below and groups.front()
    // stay in range.
    if (text.size() < 12) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || isASCIIDigit(c))) return false;
    }
    // One or more groups of a dot and at least one letter, digit or hyphen.
    std::string_view groups = text.substr(10);
    bool afterDot = false;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        char c = groups[i];
        if (c == '.') {
            if (afterDot) return false;
            afterDot = true;
        } else if (isASCIIAlpha(c) || isASCIIDigit(c) || c == '-') {
            if (i == 0) return false;
            afterDot = false;
        } else {
            return false;
        }
    }
    // Together with the check in the loop, this turns down a dot at the end as well as two in a
    // row.
    return groups.front() == '.' && !afterDot;
}

std::vector<std::string> webURLs(const KPEntry& entry) {
    std::vector<std::string> urls;
    forEachWebURL(entry, [&](std::string_view url) { urls.emplace_back(url); });
    return urls;
}

// Compares trimmed and lower-cased texts. The title is lowered only once a field proves to be an
// application identifier, so most entries never pay for it.
bool isAppIdentifierTitled(const KPEntry& entry) {
    std::string title;
    bool titled = false;
    forEachURLField(entry, [&](std::string_view field) {
        if (titled || !isAppIdentifier(field)) return;
        if (title.empty()) title = lower(trim(entry.title));
        titled = lower(trim(field)) == title;
    });
    return titled;
}

namespace {
// The requested hosts are worked out once for all entries. A request made up of application
// identifiers alone leaves none and matches nothing.
template <class Pointer>
std::vector<Pointer> matchingWhere(std::span<const Pointer> entries,
                                   std::span<const CredentialServiceIdentifier> identifiers, bool strict, Date now) {
    auto hosts = requestedHosts(identifiers);
    if (hosts.empty()) return {};
    return unexpiredWhere(entries, now, [&](const KPEntry& entry) { return matches(entry, hosts, strict); });
}

template <class Pointer>
std::vector<Pointer> sameSiteWhere(std::span<const Pointer> entries,
                                   std::span<const CredentialServiceIdentifier> identifiers, Date now) {
    std::vector<std::string> hosts;
    std::unordered_set<std::string> domains;
    for (const auto& identifier : identifiers) {
        auto raw = hostForServiceIdentifier(identifier);
        if (!raw) continue;
        // Parses again because a domain identifier was only normalised: "example.com:8080" loses
        // its port here.
        auto host = hostFromURLString(*raw);
        if (!host || host->empty()) continue;
        // The domain is taken before the host is moved away. A host without a registrable domain
        // still joins the list, but with no domain at all the search ends early.
        if (auto domain = registrableDomain(normalizedHost(*host))) domains.insert(std::move(*domain));
        hosts.push_back(std::move(*host));
    }
    if (domains.empty()) return {};
    return unexpiredWhere(entries, now, [&](const KPEntry& entry) { return isSameSite(entry, hosts, domains); });
}
}  // namespace

std::vector<const KPEntry*> matchingEntries(std::span<const KPEntry* const> entries,
                                            std::span<const CredentialServiceIdentifier> identifiers, bool strict,
                                            Date now) {
    return matchingWhere(entries, identifiers, strict, now);
}

std::vector<KPEntryConstPtr> matchingEntries(std::span<const KPEntryConstPtr> entries,
                                             std::span<const CredentialServiceIdentifier> identifiers, bool strict,
                                             Date now) {
    return matchingWhere(entries, identifiers, strict, now);
}

std::vector<KPEntry> matchingEntries(std::span<const KPEntry> entries,
                                     std::span<const CredentialServiceIdentifier> identifiers, bool strict, Date now) {
    // The temporary pointer list lasts until the end of this statement, and the matches point into
    // `entries`, so the copies are made while both are valid.
    return copiesOf(matchingEntries(pointersTo(entries), identifiers, strict, now));
}

std::vector<const KPEntry*> sameSiteEntries(std::span<const KPEntry* const> entries,
                                            std::span<const CredentialServiceIdentifier> identifiers, Date now) {
    return sameSiteWhere(entries, identifiers, now);
}

std::vector<KPEntryConstPtr> sameSiteEntries(std::span<const KPEntryConstPtr> entries,
                                             std::span<const CredentialServiceIdentifier> identifiers, Date now) {
    return sameSiteWhere(entries, identifiers, now);
}

std::vector<KPEntry> sameSiteEntries(std::span<const KPEntry> entries,
                                     std::span<const CredentialServiceIdentifier> identifiers, Date now) {
    return copiesOf(sameSiteEntries(pointersTo(entries), identifiers, now));
}

// For "login.example.co.uk" the suffix is "co.uk" and the answer "example.co.uk". The host should
// already be normalised, since libpsl compares lower-case names.
std::optional<std::string> registrableDomain(std::string_view host) {
    if (host.empty()) return std::nullopt;
    // libpsl needs a terminated string, which a view doesn't promise. The domain it returns points
    // into this copy, so it is copied out before the function ends.
    std::string text(host);
    const char* domain = psl_registrable_domain(publicSuffixList(), text.c_str());
    if (!domain) return std::nullopt;
    return std::string(domain);
}

}  // namespace tessaly::ServiceIdentifierMatcher
