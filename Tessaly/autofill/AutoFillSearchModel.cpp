/*
 * Decides which credentials the search sheet lists and in what order. The constructor takes the
 * sheet's three entry lists, the two setters change the search text and flags, and rows() derives
 * the display from that state afresh on each call. The query is kept in step with the text by
 * whoever changes it. The entry pointers handed out refer to what the sheet holds, so they are for
 * use while the model lives.
 */
#include "Tessaly/autofill/AutoFillSearchModel.hpp"

#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

AutoFillSearchModel::AutoFillSearchModel(AutoFillSearchSheet sheet, Date now)
    : sheet_(std::move(sheet)), now_(now), searchText_(sheet_.initialSearchText), query_(searchText_) {
    // Null entries are dropped once here, because the filters and rows() dereference each entry
    // without a check.
    std::erase(sheet_.entries, nullptr);
    std::erase(sheet_.searchEntries, nullptr);
    std::erase(sheet_.possibleEntries, nullptr);
}

void AutoFillSearchModel::setSearchText(std::string text) {
    // Setting the same text again is no edit, so the initial text can be set once more without
    // switching the list to all entries.
    if (text == searchText_) return;
    searchText_ = std::move(text);
    query_ = SearchQuery(searchText_);
    didEditSearch_ = true;
}

void AutoFillSearchModel::showAllEntries() {
    // Clearing a non-empty text counts as an edit. Either flag alone makes filteredEntries list
    // searchEntries from now on.
    if (!searchText_.empty()) didEditSearch_ = true;
    searchText_.clear();
    query_ = SearchQuery();
    showsAllEntries_ = true;
}

// `folded` is scratch space from the caller: it is emptied but keeps its capacity from one entry
// to the next.
bool AutoFillSearchModel::matches(const KPEntry& entry, std::string& folded) const {
    // Title, user name, URL and notes only: tags and custom fields are not searched here.
    folded.clear();
    SearchQuery::appendSearchableText(folded, entry, {}, nullptr, asciiLowercases_);
    return query_.matches(folded);
}

std::vector<const KPEntry*> AutoFillSearchModel::filteredEntries() const {
    std::vector<const KPEntry*> out;
    if (!searchText_.empty()) {
        // One buffer for every entry's folded text: the list may be the whole database.
        std::string folded;
        for (const auto& entry : sheet_.searchEntries)
            if (matches(*entry, folded)) out.push_back(entry.get());
        return out;
    }
    // With no search text, the sheet's own matches show only while nothing was edited; deleting a
    // typed text leads to the full list, not back to them.
    const auto& source = didEditSearch_ || showsAllEntries_ ? sheet_.searchEntries : sheet_.entries;
    out.reserve(source.size());
    for (const auto& entry : source) out.push_back(entry.get());
    return out;
}

std::vector<const KPEntry*> AutoFillSearchModel::filteredPossibleEntries() const {
    std::vector<const KPEntry*> out;
    std::string folded;
    for (const auto& entry : sheet_.possibleEntries)
        if (searchText_.empty() || matches(*entry, folded)) out.push_back(entry.get());
    return out;
}

bool AutoFillSearchModel::canShowAllEntries() const {
    // The same tests stand in the overload; here they spare the filtering when the answer is
    // already no.
    if (showsAllEntries_ || didEditSearch_ || sheet_.searchEntries.empty()) return false;
    return canShowAllEntries(filteredEntries().size());
}

bool AutoFillSearchModel::canShowAllEntries(std::size_t filteredCount) const {
    if (showsAllEntries_ || didEditSearch_ || sheet_.searchEntries.empty()) return false;
    // The offer is made only if it would reveal something: 2 matches and 3 possible ones out of 50
    // give 5 < 50, but out of 5 they give no offer.
    return filteredCount + sheet_.possibleEntries.size() < sheet_.searchEntries.size();
}

bool AutoFillSearchModel::showsEmptyState() const {
    return filteredEntries().empty() && filteredPossibleEntries().empty();
}

std::vector<AutoFillSearchModel::Row> AutoFillSearchModel::rows() const {
    using Kind = Row::Kind;
    auto entryRow = [&](Kind kind, const KPEntry* entry) {
        return Row{kind, entry->title.empty() ? "(untitled)" : entry->title, entry->username, entry,
                   entry->isExpired(now_)};
    };
    auto filtered = filteredEntries();
    auto possible = filteredPossibleEntries();
    std::vector<Row> out;
    if (filtered.empty() && searchText_.empty() && !sheet_.possibleEntries.empty())
        out.push_back({Kind::explanation, explanationText, "", nullptr, false});
    if (!filtered.empty()) out.push_back({Kind::header, "Matches", "", nullptr, false});
    for (const auto* entry : filtered) out.push_back(entryRow(Kind::match, entry));
    // The header follows the sheet's unfiltered list, so it stays even when the search leaves no
    // possible match under it.
    if (!sheet_.possibleEntries.empty()) {
        out.push_back({Kind::header, "Possible matches", "", nullptr, false});
        for (const auto* entry : possible) out.push_back(entryRow(Kind::possible, entry));
    }
    if (canShowAllEntries(filtered.size()) && (!filtered.empty() || !possible.empty()))
        out.push_back({Kind::showAll, "Show All Credentials", "", nullptr, false});
    return out;
}

}  // namespace tessaly
