#include "Tessaly/autofill/AutoFillSearchModel.hpp"

#include "Tessaly/model/SearchQuery.hpp"

namespace tessaly {

AutoFillSearchModel::AutoFillSearchModel(AutoFillSearchSheet sheet, Date now)
    : sheet_(std::move(sheet)), now_(now), searchText_(sheet_.initialSearchText) {}

void AutoFillSearchModel::setSearchText(std::string text) {
    if (text == searchText_) return;
    searchText_ = std::move(text);
    didEditSearch_ = true;
}

void AutoFillSearchModel::showAllEntries() {
    if (!searchText_.empty()) didEditSearch_ = true;
    searchText_.clear();
    showsAllEntries_ = true;
}

bool AutoFillSearchModel::matches(const KPEntry& entry) const {
    // Title, user name, URL and notes only: tags and custom fields are not searched here.
    SearchQuery query(searchText_);
    std::string joined = entry.title + "\n" + entry.username + "\n" + entry.url + "\n" + entry.notes;
    return query.matches(SearchQuery::fold(joined));
}

std::vector<const KPEntry*> AutoFillSearchModel::filteredEntries() const {
    std::vector<const KPEntry*> out;
    if (!searchText_.empty()) {
        for (const auto& entry : sheet_.searchEntries)
            if (matches(entry)) out.push_back(&entry);
        return out;
    }
    const auto& source = didEditSearch_ || showsAllEntries_ ? sheet_.searchEntries : sheet_.entries;
    for (const auto& entry : source) out.push_back(&entry);
    return out;
}

std::vector<const KPEntry*> AutoFillSearchModel::filteredPossibleEntries() const {
    std::vector<const KPEntry*> out;
    for (const auto& entry : sheet_.possibleEntries)
        if (searchText_.empty() || matches(entry)) out.push_back(&entry);
    return out;
}

bool AutoFillSearchModel::canShowAllEntries() const {
    if (showsAllEntries_ || didEditSearch_ || sheet_.searchEntries.empty()) return false;
    return filteredEntries().size() + sheet_.possibleEntries.size() < sheet_.searchEntries.size();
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
    if (!sheet_.possibleEntries.empty()) {
        out.push_back({Kind::header, "Possible matches", "", nullptr, false});
        for (const auto* entry : possible) out.push_back(entryRow(Kind::possible, entry));
    }
    if (canShowAllEntries() && (!filtered.empty() || !possible.empty()))
        out.push_back({Kind::showAll, "Show All Credentials", "", nullptr, false});
    return out;
}

}  // namespace tessaly
