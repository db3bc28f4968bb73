// The "search" action: the entries of the page's site, or those containing the typed
// text with the site's first, at most 50.

#include <algorithm>

#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"
#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
#include "Tessaly/model/FieldReferenceResolver.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {
namespace {

using json = nlohmann::json;

struct Candidate {
    const KPEntry* entry;
    std::size_t index;  // the vault's order breaks ties
    bool siteMatch;
};

// Site matches first, then titles in the localized standard order (case ignored, numbers
// by value), then the vault's order.
bool before(const Candidate& a, const Candidate& b) {
    if (a.siteMatch != b.siteMatch) return a.siteMatch;
    if (int order = unicode::localizedStandardCompare(a.entry->title, b.entry->title); order != 0) return order < 0;
    return a.index < b.index;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Letter case ignored. Between ASCII texts that is plain ASCII folding, much cheaper than
// the general fold for a search that runs over every entry.
bool contains(std::string_view haystack, std::string_view needle, bool needleIsASCII) {
    if (needleIsASCII && isASCII(haystack)) {
        auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                                 [](char a, char b) { return asciiLower(a) == asciiLower(b); });
        return found != haystack.end();
    }
    return unicode::findIgnoringCase(haystack, needle).has_value();
}

}  // namespace

json BrowserBridgeRequestHandler::searchEntries(const BrowserBridgeVault& vault, const json& request) const {
    const std::vector<const KPEntry*> entries = vault.entries();
    auto member = [&](const char* name) -> std::string_view {
        auto it = request.find(name);
        return it != request.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                      : std::string_view();
    };
    const std::string_view url = member("url");
    const std::string_view query = unicode::trimmed(member("query"));
    const bool queryIsASCII = isASCII(query);

    // With a query only the entries containing it can be answered, so the site's address
    // is matched against those alone: the query is the cheaper test. Field references are
    // resolved only when the title and URL do not already contain it.
    std::vector<const KPEntry*> queried;
    if (!query.empty()) {
        queried.reserve(entries.size());  // address space only: pages are touched as they fill
        for (const KPEntry* entry : entries) {
            if (contains(entry->title, query, queryIsASCII) || contains(entry->url, query, queryIsASCII) ||
                (FieldReferenceResolver::holdsReference(entry->username)
                     ? contains(vault.resolveReferences(entry->username).view(), query, queryIsASCII)
                     : contains(entry->username, query, queryIsASCII)))
                queried.push_back(entry);
        }
    }
    const std::vector<const KPEntry*>& pool = query.empty() ? entries : queried;

    std::vector<const KPEntry*> siteMatches;  // in the pool's order
    if (!url.empty()) {
        CredentialServiceIdentifier identifier{std::string(url), CredentialServiceIdentifier::Type::URL};
        siteMatches =
            ServiceIdentifierMatcher::matchingEntries(pool, std::span(&identifier, 1), false, environment_.now());
    }
    const std::vector<const KPEntry*>& candidates = query.empty() ? siteMatches : queried;

    // The best results so far, kept as a heap whose top is the worst of them: one pass, no
    // copies of entries, and a comparison per candidate against the top.
    std::vector<Candidate> best;
    best.reserve(maxSearchResults + 1);
    auto nextSiteMatch = siteMatches.begin();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const KPEntry* entry = candidates[i];
        // Both lists keep the pool's order, so the site matches are met in turn.
        const bool site = nextSiteMatch != siteMatches.end() && *nextSiteMatch == entry;
        if (site) ++nextSiteMatch;
        Candidate candidate{entry, i, site};
        if (best.size() == maxSearchResults) {
            if (!before(candidate, best.front())) continue;
            std::pop_heap(best.begin(), best.end(), before);
            best.pop_back();
        }
        best.push_back(candidate);
        std::push_heap(best.begin(), best.end(), before);
    }
    std::sort_heap(best.begin(), best.end(), before);

    json results = json::array();
    for (const Candidate& c : best) {
        const KPEntry& entry = *c.entry;
        json username = FieldReferenceResolver::holdsReference(entry.username)
                            ? json(vault.resolveReferences(entry.username).view())
                            : json(entry.username);
        results.push_back(json{{"id", entry.id.string()},
                               {"title", entry.title},
                               {"username", std::move(username)},
                               {"url", entry.url},
                               {"siteMatch", c.siteMatch}});
    }
    return results;
}

}  // namespace tessaly
