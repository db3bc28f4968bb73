#pragma once

// The tag screens without Qt: the navigation value that leads to them, the tag list (every
// tag with its entry count and row identifier) and one tag's entries.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Tessaly/platform/Uuid.hpp"
#include "Tessaly/ui/lists/ContentUnavailable.hpp"

namespace tessaly {

class SessionBrowsing;

// allTags, or the entries of one tag.
struct TagDestination {
    std::optional<std::string> tag;  // none: all tags

    static TagDestination allTags() { return {}; }
    static TagDestination entries(std::string tag) { return {std::move(tag)}; }
    bool isAllTags() const { return !tag.has_value(); }
    bool operator==(const TagDestination&) const = default;
};

// The tags in display order: numbers inside names compare by value, letter case is ignored,
// and names that compare equal keep plain byte order.
std::vector<std::string> sortedTags(const SessionBrowsing& session);

struct TagListContent {
    static constexpr std::string_view title = "Tags";
    static constexpr std::string_view listIdentifier = "tag-list";
    static constexpr std::string_view rowIdentifierPrefix = "tag-list.row.";
    static constexpr std::string_view entryCountKey = "%lld entries";
    static constexpr std::string_view symbol = "tag";

    struct Row {
        std::string tag;
        int entryCount = 0;
        std::string identifier;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    // Set when there is no tag.
    std::optional<ContentUnavailable> placeholder;

    bool operator==(const TagListContent&) const = default;
};

TagListContent tagListContent(const SessionBrowsing& session);

struct TagEntriesContent {
    static constexpr std::string_view listIdentifier = "tag-entries.list";
    static constexpr std::string_view rowIdentifier = "search.entry.navlink";

    // The entries carrying the tag, in the session's sort order.
    std::vector<Uuid> entryIDs;
    // Set when no entry carries the tag.
    std::optional<ContentUnavailable> placeholder;
    // The navigation subtitle: the tag as stored.
    std::string subtitle;

    bool operator==(const TagEntriesContent&) const = default;
};

TagEntriesContent tagEntriesContent(const SessionBrowsing& session, const std::string& tag);

}  // namespace tessaly
