// The "search" action: the entries of the page's site, or those containing the typed
// text with the site's first, at most 50.

#include <algorithm>
#include <unordered_set>

#include "Tessaly/autofill/ServiceIdentifierMatcher.hpp"
#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {
namespace {

using json = nlohmann::json;

struct Candidate {
    const KPEntry* entry;
    std::size_t index;  // the vault's order breaks ties
    bool siteMatch;
    // Set only when the stored user name holds a field reference.
    std::optional<SecureString> resolvedUsername;

    std::string_view username() const {
        return resolvedUsername ? resolvedUsername->view() : std::string_view(entry->username);
    }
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
    std::vector<const KPEntry*> entries = vault.entries();
    auto member = [&](const char* name) -> std::string_view {
        auto it = request.find(name);
        return it != request.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                                      : std::string_view();
    };

    std::unordered_set<const KPEntry*> siteMatches;
    if (std::string_view url = member("url"); !url.empty()) {
        CredentialServiceIdentifier identifier{std::string(url), CredentialServiceIdentifier::Type::URL};
        for (const KPEntry* entry :
             ServiceIdentifierMatcher::matchingEntries(entries, std::span(&identifier, 1), false, environment_.now()))
            siteMatches.insert(entry);
    }
    std::string_view query = unicode::trimmed(member("query"));
    const bool queryIsASCII = isASCII(query);

    // The best results so far, kept as a heap whose top is the worst of them: one pass, no
    // copies of entries, and a comparison per candidate against the top.
    std::vector<Candidate> best;
    best.reserve(maxSearchResults + 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const KPEntry* entry = entries[i];
        bool site = siteMatches.contains(entry);
        if (query.empty() && !site) continue;
        Candidate candidate{entry, i, site, std::nullopt};
        if (containsFieldReference(entry->username)) candidate.resolvedUsername = vault.resolveReferences(entry->username);
        if (!query.empty() && !contains(entry->title, query, queryIsASCII) &&
            !contains(candidate.username(), query, queryIsASCII) && !contains(entry->url, query, queryIsASCII))
            continue;
        if (best.size() == maxSearchResults) {
            if (!before(candidate, best.front())) continue;
            std::pop_heap(best.begin(), best.end(), before);
            best.pop_back();
        }
        best.push_back(std::move(candidate));
        std::push_heap(best.begin(), best.end(), before);
    }
    std::sort_heap(best.begin(), best.end(), before);
    std::size_t kept = best.size();
    const auto& candidates = best;

    json results = json::array();
    for (std::size_t i = 0; i < kept; ++i) {
        const Candidate& c = candidates[i];
        results.push_back(json{{"id", c.entry->id.string()},
                               {"title", c.entry->title},
                               {"username", c.username()},
                               {"url", c.entry->url},
                               {"siteMatch", c.siteMatch}});
    }
    return results;
}

}  // namespace tessaly
