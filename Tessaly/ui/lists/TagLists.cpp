/*
 * Turns the session's tag index into the tag list and one tag's entry list. tagListContent takes
 * its order from sortedTags and builds a row per tag, while tagEntriesContent starts from a single
 * tag and lets the session order its entries. Either one sets a placeholder when it finds nothing
 * to show.
 */
#include "Tessaly/ui/lists/TagLists.hpp"

#include <algorithm>
#include <numeric>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/SessionBrowsing.hpp"
#include "Tessaly/ui/common/RowSlug.hpp"

namespace tessaly {

std::vector<std::string> sortedTags(const SessionBrowsing& session) {
    const auto& index = session.tagEntryIDs();
    // Views into the index's own keys; the names are copied only once the order is known.
    std::vector<std::string_view> names;
    names.reserve(index.size());
    for (const auto& [tag, ids] : index) names.push_back(tag);
    const unicode::SortKeys keys = unicode::localizedStandardSortKeys(names);
    // Positions are sorted instead of names, because keys[i] belongs to names[i]. The map gives
    // "tag10" before "tag2"; sorting by number turns the order into {1, 0} while both arrays stay
    // put.
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), 0);
    // The map's order is plain byte order, so a stable sort keeps it among equal keys.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> tags;
    tags.reserve(order.size());
    for (std::size_t i : order) tags.emplace_back(names[i]);
    return tags;
}

TagListContent tagListContent(const SessionBrowsing& session) {
    TagListContent content;
    const auto tags = sortedTags(session);
    if (tags.empty()) {
        content.placeholder = ContentUnavailable{
            "No Tags", "tag",
            "Open an entry, tap Edit, and fill in its Tags field to gather related entries from any group.",
            std::nullopt};
        return content;
    }
    content.rows.reserve(tags.size());
    for (std::size_t position = 0; position < tags.size(); ++position) {
        const auto& tag = tags[position];
        // The slug's fallback is the position in the sorted list, counted from 0.
        content.rows.push_back({tag, session.entryCountForTag(tag),
                                std::string(TagListContent::rowIdentifierPrefix) + rowSlug(tag, position)});
    }
    return content;
}

TagEntriesContent tagEntriesContent(const SessionBrowsing& session, const std::string& tag) {
    TagEntriesContent content;
    content.subtitle = tag;
    for (const KPEntry* entry : session.sortEntries(session.entriesForTag(tag))) content.entryIDs.push_back(entry->id);
    if (content.entryIDs.empty())
        content.placeholder =
            ContentUnavailable{"No Entries", "tag.slash", "No entries carry this tag anymore.", std::nullopt};
    return content;
}

}  // namespace tessaly
