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
    std::string sortKey;
    // Set only when the stored user name holds a field reference.
    std::optional<SecureString> resolvedUsername;

    std::string_view username() const {
        return resolvedUsername ? resolvedUsername->view() : std::string_view(entry->username);
    }
};

bool contains(std::string_view haystack, std::string_view needle) {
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

    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const KPEntry* entry = entries[i];
        bool site = siteMatches.contains(entry);
        if (query.empty() && !site) continue;
        Candidate candidate{entry, i, site, {}, std::nullopt};
        if (containsFieldReference(entry->username)) candidate.resolvedUsername = vault.resolveReferences(entry->username);
        if (!query.empty() && !contains(entry->title, query) && !contains(candidate.username(), query) &&
            !contains(entry->url, query))
            continue;
        candidates.push_back(std::move(candidate));
    }

    for (auto& candidate : candidates) candidate.sortKey = unicode::localizedStandardSortKey(candidate.entry->title);
    auto before = [](const Candidate& a, const Candidate& b) {
        if (a.siteMatch != b.siteMatch) return a.siteMatch;
        if (int order = a.sortKey.compare(b.sortKey); order != 0) return order < 0;
        return a.index < b.index;
    };
    std::size_t kept = std::min(candidates.size(), maxSearchResults);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                      before);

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
