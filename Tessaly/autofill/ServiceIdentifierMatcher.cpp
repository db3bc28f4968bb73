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

std::string lower(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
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

// The host of an absolute URL or a network-path reference, percent-escapes resolved;
// none when the text is no URL or names no host.
std::optional<std::string> rawHost(std::string_view text) {
    if (text.empty() || std::any_of(text.begin(), text.end(), isForbiddenInURL)) return std::nullopt;
    std::string_view rest = text;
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
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), isASCIIDigit)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (host.find('%') == std::string_view::npos) return std::string(host);
    return percentDecoded(host);
}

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

bool isSubdomainOf(std::string_view host, std::string_view parent) {
    return host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.';
}

// The URL fields of an entry without copying them: url, then the additional URLs.
template <class Visit>
void forEachURLField(const KPEntry& entry, Visit&& visit) {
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

bool matches(const KPEntry& entry, const std::unordered_set<std::string>& hosts, bool strict) {
    bool matched = false;
    forEachWebURL(entry, [&](std::string_view url) {
        if (matched) return;
        auto host = hostFromURLString(url);
        std::string lowered = strict ? std::string() : lower(url);
        for (const auto& requested : hosts) {
            if (host && (*host == requested || isSubdomainOf(*host, requested))) {
                matched = true;
                return;
            }
            if (!strict && lowered.find(requested) != std::string::npos) {
                matched = true;
                return;
            }
        }
    });
    if (matched || strict || isAppIdentifierTitled(entry)) return matched;
    std::string title = lower(entry.title);
    return std::any_of(hosts.begin(), hosts.end(),
                       [&](const std::string& requested) { return title.find(requested) != std::string::npos; });
}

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
            if (*host != requested && host->find('.') != std::string::npos &&
                requested.find('.') != std::string::npos) {
                same = true;
                return;
            }
        }
    });
    return same;
}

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
    std::string host = lower(unicode::trimmed(text));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

std::optional<std::string> hostFromURLString(std::string_view text) {
    if (auto host = rawHost(text)) return normalizedHost(*host);
    if (auto host = rawHost("https://" + std::string(text))) return normalizedHost(*host);
    return std::nullopt;
}

std::optional<std::string> hostForServiceIdentifier(const CredentialServiceIdentifier& identifier) {
    switch (identifier.type) {
    case CredentialServiceIdentifier::Type::app: return std::nullopt;
    case CredentialServiceIdentifier::Type::domain: return normalizedHost(identifier.identifier);
    case CredentialServiceIdentifier::Type::URL: break;
    }
    if (auto host = hostFromURLString(identifier.identifier)) return host;
    return identifier.identifier;
}

bool isAppIdentifier(std::string_view urlField) {
    std::string_view text = unicode::trimmed(urlField);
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
    return groups.front() == '.' && !afterDot;
}

std::vector<std::string> webURLs(const KPEntry& entry) {
    std::vector<std::string> urls;
    forEachWebURL(entry, [&](std::string_view url) { urls.emplace_back(url); });
    return urls;
}

bool isAppIdentifierTitled(const KPEntry& entry) {
    std::string title;
    bool titled = false;
    forEachURLField(entry, [&](std::string_view field) {
        if (titled || !isAppIdentifier(field)) return;
        if (title.empty()) title = lower(unicode::trimmed(entry.title));
        titled = lower(unicode::trimmed(field)) == title;
    });
    return titled;
}

std::vector<const KPEntry*> matchingEntries(std::span<const KPEntry* const> entries,
                                            std::span<const CredentialServiceIdentifier> identifiers, bool strict,
                                            Date now) {
    std::vector<const KPEntry*> result;
    auto hosts = requestedHosts(identifiers);
    if (hosts.empty()) return result;
    for (const KPEntry* entry : entries) {
        if (entry->isExpired(now)) continue;
        if (matches(*entry, hosts, strict)) result.push_back(entry);
    }
    return result;
}

std::vector<KPEntry> matchingEntries(std::span<const KPEntry> entries,
                                     std::span<const CredentialServiceIdentifier> identifiers, bool strict, Date now) {
    return copiesOf(matchingEntries(pointersTo(entries), identifiers, strict, now));
}

std::vector<const KPEntry*> sameSiteEntries(std::span<const KPEntry* const> entries,
                                            std::span<const CredentialServiceIdentifier> identifiers, Date now) {
    std::vector<const KPEntry*> result;
    std::vector<std::string> hosts;
    std::unordered_set<std::string> domains;
    for (const auto& identifier : identifiers) {
        auto raw = hostForServiceIdentifier(identifier);
        if (!raw) continue;
        auto host = hostFromURLString(*raw);
        if (!host || host->empty()) continue;
        if (auto domain = registrableDomain(normalizedHost(*host))) domains.insert(std::move(*domain));
        hosts.push_back(std::move(*host));
    }
    if (domains.empty()) return result;
    for (const KPEntry* entry : entries) {
        if (entry->isExpired(now)) continue;
        if (isSameSite(*entry, hosts, domains)) result.push_back(entry);
    }
    return result;
}

std::vector<KPEntry> sameSiteEntries(std::span<const KPEntry> entries,
                                     std::span<const CredentialServiceIdentifier> identifiers, Date now) {
    return copiesOf(sameSiteEntries(pointersTo(entries), identifiers, now));
}

std::optional<std::string> registrableDomain(std::string_view host) {
    if (host.empty()) return std::nullopt;
    std::string text(host);
    const char* domain = psl_registrable_domain(publicSuffixList(), text.c_str());
    if (!domain) return std::nullopt;
    return std::string(domain);
}

}  // namespace tessaly::ServiceIdentifierMatcher
