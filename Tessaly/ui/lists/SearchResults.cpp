/*
 * Picks what the search view shows by testing the session in a fixed order: blank text, then found
 * entries, then the no-results fallback. Blank text therefore gives the prompt whatever results
 * the session holds.
 */
#include "Tessaly/ui/lists/SearchResults.hpp"

#include "Tessaly/session/SessionBrowsing.hpp"

namespace tessaly {

SearchViewContent searchViewContent(const SessionBrowsing& session, bool withResultIDs) {
    SearchViewContent content;
    if (session.isSearchTextBlank()) {
        content.state = SearchViewContent::State::prompt;
        content.placeholder = ContentUnavailable{"Search Entries", "magnifyingglass",
                                                 "Type to search by title, username, URL, notes, or tags.",
                                                 std::nullopt};
        return content;
    }
    if (!session.searchResults().empty()) {
        content.state = SearchViewContent::State::results;
        content.identifier = SearchViewContent::resultsIdentifier;
        // State and identifier are already set, so leaving here skips only the walk over the
        // entries.
        if (!withResultIDs) return content;
        content.resultIDs.reserve(session.searchResults().size());
        for (const KPEntry* entry : session.searchResults()) content.resultIDs.push_back(entry->id);
        return content;
    }
    content.state = SearchViewContent::State::noResults;
    content.identifier = SearchViewContent::noResultsIdentifier;
    // The typed text travels beside the format, so the key to translate stays the same for every
    // search.
    content.placeholder =
        ContentUnavailable{"No Results", "doc.text.magnifyingglass", "No entries matched \"%@\".", session.searchText()};
    return content;
}

bool showsSearchView(const SessionBrowsing& session) { return !session.searchText().empty(); }

}  // namespace tessaly
