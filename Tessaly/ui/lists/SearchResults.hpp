#pragma once

// What the search view shows for the session's search: the prompt while the text is blank,
// the results, or "No Results" quoting the text exactly as typed.

#include <optional>
#include <string_view>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/lists/ContentUnavailable.hpp"

namespace tessaly {

class SessionBrowsing;

struct SearchViewContent {
    enum class State { prompt, results, noResults };
    static constexpr std::string_view subtitle = "Search";
    static constexpr std::string_view resultsIdentifier = "search.results";
    static constexpr std::string_view noResultsIdentifier = "search.no-results";
    static constexpr std::string_view rowIdentifier = "search.entry.navlink";

    State state = State::prompt;
    // For prompt and noResults.
    std::optional<ContentUnavailable> placeholder;
    // "search.results", "search.no-results", or empty for the prompt.
    std::string_view identifier;
    // The results in the session's order, for the results state.
    std::vector<Uuid> resultIDs;

    bool operator==(const SearchViewContent&) const = default;
};

// Without `withResultIDs`, resultIDs stays empty: up to 100,000 entries are not visited for a
// caller that only wants the state.
SearchViewContent searchViewContent(const SessionBrowsing& session, bool withResultIDs = true);

// Whether a list area shows the search view instead of its own content: the text as typed is
// not empty (a text of spaces counts, and then shows the prompt).
bool showsSearchView(const SessionBrowsing& session);

}  // namespace tessaly
