#include "Tessaly/session/SessionIndexes.hpp"

#include <algorithm>
#include <cstring>
#include <future>

#include "Tessaly/model/SearchQuery.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

namespace {

bool containsReferenceMarker(std::string_view text) {
    if (text.find('{') == std::string_view::npos) return false;
    return unicode::findIgnoringCase(text, "{REF:").has_value();
}

// One walk's state: the tables under construction and the user-name counts.
struct Walk {
    SessionIndexes& out;
    const std::optional<Uuid>& recycleBinID;
    const std::optional<Uuid>& topLevelGroupID;
    const char* locale;
    bool asciiLowercases;

    // Returns the number of entries in the group and below it.
    int indexGroup(const KPGroup& group, bool outsideRecycleBin, bool parentSearchable,
                   const std::vector<std::string>& inheritedTags, const std::string& path) {
        out.groupIndex.insert_or_assign(group.id, &group);
        if (!outsideRecycleBin && group.id != recycleBinID) out.recycleBinGroupIDs.insert(group.id);

        bool searchable = parentSearchable;
        if (group.searchingEnabled == KPInheritableBool::enabled) searchable = true;
        if (group.searchingEnabled == KPInheritableBool::disabled) searchable = false;
        if (!searchable) out.autoFillExcludedGroupIDs.insert(group.id);

        std::vector<std::string> groupTags = inheritedTags;
        groupTags.insert(groupTags.end(), group.tags.begin(), group.tags.end());
        if (!groupTags.empty()) out.groupInheritedTags.insert_or_assign(group.id, groupTags);

        for (const auto& entry : group.entries) {
            out.entryIndex.insert_or_assign(entry.id, &entry);
            out.entryParentGroupIDs.insert_or_assign(entry.id, group.id);
            if (!path.empty()) out.entryFolderPaths.insert_or_assign(entry.id, path);
            if (!outsideRecycleBin) {
                out.recycleBinEntryIDs.insert(entry.id);
                continue;
            }
            std::vector<std::string> tags;
            if (!entry.tags.empty() || !groupTags.empty()) {
                std::vector<std::string> ownAndGroupTags = entry.tags;
                ownAndGroupTags.insert(ownAndGroupTags.end(), groupTags.begin(), groupTags.end());
                tags = Tags::normalized(ownAndGroupTags);
            }
            if (searchable) {
                out.searchableEntries.push_back(&entry);
                SearchQuery::appendSearchableText(out.searchableEntryText.openText(), entry, tags, locale,
                                                  asciiLowercases);
                out.searchableEntryText.closeText();
            }
            for (const auto& tag : tags) out.tagEntryIDs[tag].push_back(entry.id);
        }

        int count = static_cast<int>(group.entries.size());
        for (const auto& child : group.groups) {
            if (!child) continue;
            const bool childOutside = outsideRecycleBin && child->id != recycleBinID;
            std::string childPath;
            if (child->id != topLevelGroupID) childPath = path.empty() ? child->name : path + " / " + child->name;
            count += indexGroup(*child, childOutside, searchable, groupTags, childPath);
        }
        out.groupEntryCounts.insert_or_assign(group.id, count);
        return count;
    }
};

// Sizes the tables once instead of rehashing them while they fill.
struct TreeSize {
    std::size_t groups = 0;
    std::size_t entries = 0;
    std::size_t textBytes = 0;  // of the searched fields, separators included
};
void countTree(const KPGroup& group, TreeSize& size) {
    ++size.groups;
    size.entries += group.entries.size();
    for (const auto& entry : group.entries)
        size.textBytes += entry.title.size() + entry.username.size() + entry.url.size() + entry.notes.size() + 4;
    for (const auto& child : group.groups)
        if (child) countTree(*child, size);
}

using UsernameCounts = std::unordered_map<std::string_view, int>;

// Names outside the recycle bin, blanks and field references left out. The views point into
// the tree, which is never changed.
void countUsernames(const KPGroup& group, const std::optional<Uuid>& recycleBinID, UsernameCounts& counts) {
    for (const auto& entry : group.entries)
        if (!unicode::trimmed(entry.username).empty() && !containsReferenceMarker(entry.username))
            ++counts[entry.username];
    for (const auto& child : group.groups)
        if (child && child->id != recycleBinID) countUsernames(*child, recycleBinID, counts);
}

// One collation key per name instead of a collator call per comparison: a large database
// has tens of thousands of distinct names.
std::vector<std::string> rankedNames(const std::vector<std::pair<std::string_view, int>>& counts, const char* locale) {
    struct Ranked {
        std::string_view name;
        int count;
        std::string key;
    };
    std::vector<std::string_view> names;
    names.reserve(counts.size());
    for (const auto& [name, count] : counts) names.push_back(name);
    auto keys = unicode::localizedStandardSortKeys(names, locale);
    std::vector<Ranked> ranked;
    ranked.reserve(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) ranked.push_back({counts[i].first, counts[i].second, std::move(keys[i])});
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.key != b.key) return a.key < b.key;
        return a.name < b.name;
    });
    std::vector<std::string> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.emplace_back(r.name);
    return out;
}

template <class Map>
bool sameKeysAndPointers(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace

std::optional<Uuid> SessionIndexes::topLevelGroupID(const KPGroup* root) {
    if (!root) return std::nullopt;
    if (root->entries.empty() && root->groups.size() == 1 && root->groups.front()) return root->groups.front()->id;
    return root->id;
}

SessionIndexes::SessionIndexes(KPGroupConstPtr root, const char* locale) : root_(std::move(root)) {
    if (!root_) return;
    recycleBinID_ = root_->recycleBinUUID;
    topLevelGroupID_ = topLevelGroupID(root_.get());
    TreeSize size;
    countTree(*root_, size);

    // The user names are counted and ordered on a second thread while this one fills the other
    // tables: both only read the tree, and the ordering (the collator) is the larger half.
    auto usernames = std::async(std::launch::async, [this, locale, entries = size.entries] {
        UsernameCounts counts;
        counts.reserve(entries);
        countUsernames(*root_, recycleBinID_, counts);
        return rankedNames(std::vector<std::pair<std::string_view, int>>(counts.begin(), counts.end()), locale);
    });

    entryIndex.reserve(size.entries);
    entryParentGroupIDs.reserve(size.entries);
    entryFolderPaths.reserve(size.entries);
    searchableEntries.reserve(size.entries);
    searchableEntryText.reserve(size.entries, size.textBytes);
    groupIndex.reserve(size.groups);
    groupEntryCounts.reserve(size.groups);
    Walk walk{*this, recycleBinID_, topLevelGroupID_, locale, unicode::searchFoldsASCIIByLowercasing(locale)};
    // The root is never the bin, even when its own id says so.
    walk.indexGroup(*root_, true, true, {}, {});
    usernamesByUse = usernames.get();
}

bool SessionIndexes::usernameUseOrder(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b,
                                      const char* locale) {
    if (a.second != b.second) return a.second > b.second;
    const int order = unicode::localizedStandardCompare(a.first, b.first, locale);
    if (order != 0) return order < 0;
    return a.first < b.first;
}

std::vector<std::string> SessionIndexes::rankUsernames(const std::unordered_map<std::string, int>& counts,
                                                       const char* locale) {
    std::vector<std::pair<std::string_view, int>> viewed(counts.begin(), counts.end());
    return rankedNames(viewed, locale);
}

std::vector<const KPEntry*> SessionIndexes::search(std::string_view text, const char* locale) const {
    if (unicode::trimmed(text).empty()) return {};
    const SearchQuery query(text, locale);
    if (query.terms.empty()) return {};
    // Every term must occur in a matching text, so one pass over the packed buffer for the
    // longest term finds the candidates; each candidate is then checked against all terms.
    const std::string* scanned = &query.terms.front().text;
    for (const auto& term : query.terms)
        if (term.text.size() > scanned->size()) scanned = &term.text;
    std::vector<const KPEntry*> results;
    const std::string& buffer = searchableEntryText.buffer();
    const std::size_t count = searchableEntryText.size();
    if (scanned->empty()) {
        for (std::size_t i = 0; i < count; ++i)
            if (query.matches(searchableEntryText[i])) results.push_back(searchableEntries[i]);
        return results;
    }
    std::size_t position = 0;
    std::size_t index = 0;
    while (index < count && position < buffer.size()) {
        const void* hit = ::memmem(buffer.data() + position, buffer.size() - position, scanned->data(), scanned->size());
        if (!hit) break;
        const std::size_t at = static_cast<const char*>(hit) - buffer.data();
        while (index < count && searchableEntryText.end(index) < at) ++index;
        if (index == count) break;
        if (at < searchableEntryText.start(index) || at + scanned->size() > searchableEntryText.end(index)) {
            // Across a separator: no text holds this occurrence.
            position = at + 1;
            continue;
        }
        if (query.matches(searchableEntryText[index])) results.push_back(searchableEntries[index]);
        position = searchableEntryText.end(index) + 1;
        ++index;
    }
    return results;
}

int SessionIndexes::entryCount(const Uuid& groupID) const {
    auto it = groupEntryCounts.find(groupID);
    return it == groupEntryCounts.end() ? 0 : it->second;
}

const KPEntry* SessionIndexes::entry(const Uuid& id) const {
    auto it = entryIndex.find(id);
    return it == entryIndex.end() ? nullptr : it->second;
}

const KPGroup* SessionIndexes::group(const Uuid& id) const {
    auto it = groupIndex.find(id);
    return it == groupIndex.end() ? nullptr : it->second;
}

bool SessionIndexes::isInRecycleBin(const Uuid& groupID) const {
    return groupID == recycleBinID_ || recycleBinGroupIDs.contains(groupID);
}

std::uint32_t SessionIndexes::changedTables(const SessionIndexes& earlier) const {
    std::uint32_t changed = 0;
    const auto mark = [&](bool same, Table table) {
        if (!same) changed |= table;
    };
    mark(sameKeysAndPointers(entryIndex, earlier.entryIndex), entryIndexTable);
    mark(sameKeysAndPointers(groupIndex, earlier.groupIndex), groupIndexTable);
    mark(groupEntryCounts == earlier.groupEntryCounts, groupEntryCountsTable);
    mark(searchableEntries == earlier.searchableEntries, searchableEntriesTable);
    mark(searchableEntryText == earlier.searchableEntryText, searchableEntryTextTable);
    mark(tagEntryIDs == earlier.tagEntryIDs, tagEntryIDsTable);
    mark(usernamesByUse == earlier.usernamesByUse, usernamesByUseTable);
    mark(groupInheritedTags == earlier.groupInheritedTags, groupInheritedTagsTable);
    mark(entryParentGroupIDs == earlier.entryParentGroupIDs, entryParentGroupIDsTable);
    mark(entryFolderPaths == earlier.entryFolderPaths, entryFolderPathsTable);
    mark(recycleBinEntryIDs == earlier.recycleBinEntryIDs, recycleBinEntryIDsTable);
    mark(recycleBinGroupIDs == earlier.recycleBinGroupIDs, recycleBinGroupIDsTable);
    mark(autoFillExcludedGroupIDs == earlier.autoFillExcludedGroupIDs, autoFillExcludedGroupIDsTable);
    return changed;
}

}  // namespace tessaly
