#pragma once

// What a group row and the tags row show, decided without Qt from the session: the icon to
// draw, the name and count lines, and the hidden-from-search badge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

class SessionBrowsing;

using Translate = std::function<std::string(std::string_view)>;

// The key's "%lld" replaced by the count in decimal, after translating the key.
std::string countText(std::string_view key, std::int64_t count, const Translate& translate = {});

struct GroupRowContent {
    static constexpr std::string_view entryCountKey = "%lld entries";
    static constexpr std::string_view recycleBinSymbol = "trash";
    static constexpr std::string_view fallbackSymbol = "folder.fill";
    static constexpr std::string_view hiddenSymbol = "key.slash";
    static constexpr std::string_view hiddenLabel = "Hidden from Search & AutoFill";
    static constexpr std::string_view hiddenIdentifier = "group-row.autofill-excluded";

    Uuid groupID;
    std::string name;  // as stored
    int entryCount = 0;
    bool isRecycleBin = false;
    // The custom icon's bytes; the view falls back to `symbol` when they are no image. Never
    // set for the recycle bin.
    std::optional<Bytes> customIconData;
    // "trash" for the recycle bin, else the standard icon's symbol, "folder.fill" where the
    // number has none.
    std::string_view symbol;
    std::int64_t iconID = 0;
    bool showsHiddenBadge = false;

    std::string entryCountText(const Translate& translate = {}) const {
        return countText(entryCountKey, entryCount, translate);
    }
    std::string accessibleText(const Translate& translate = {}) const;
    bool operator==(const GroupRowContent&) const = default;
};

// None when the session has no such group (the row then shows nothing).
std::optional<GroupRowContent> groupRowContent(const SessionBrowsing& session, const Uuid& groupID);

struct TagBrowserRowContent {
    static constexpr std::string_view titleText = "Tags";
    static constexpr std::string_view tagCountKey = "%lld tags";
    static constexpr std::string_view symbol = "tag";
    static constexpr std::string_view identifier = "group-list.tags-row";

    std::int64_t tagCount = 0;
    std::string tagCountText(const Translate& translate = {}) const {
        return countText(tagCountKey, tagCount, translate);
    }
    bool operator==(const TagBrowserRowContent&) const = default;
};

TagBrowserRowContent tagBrowserRowContent(const SessionBrowsing& session);

}  // namespace tessaly
