#pragma once

// What one entry row shows, decided without Qt: the title (or "(untitled)"), the user-name
// line, the folder line, the badges in their fixed order and the row's accessible text. Every
// list of entries paints its rows from this (a delegate, never a widget per row).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessaly/model/KPEntry.hpp"
#include "Tessaly/platform/Date.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly {

struct EntryRowBadge {
    enum class Kind { expired, passkey, totp };
    enum class Tint { red, purple, green };
    Kind kind;
    std::string_view symbol;
    Tint tint;
    std::string_view accessibilityLabel;
    std::string_view identifier;

    static const EntryRowBadge& of(Kind kind);
    bool operator==(const EntryRowBadge& other) const { return kind == other.kind; }
};

struct EntryRowContent {
    static constexpr std::string_view untitledText = "(untitled)";
    static constexpr std::string_view folderIdentifier = "entry-row.folder";
    static constexpr std::string_view folderSymbol = "folder";

    Uuid entryID;
    // The entry's title as stored; empty means the row shows untitledText.
    std::string title;
    // None when the user name is empty: the row then has no second line.
    std::optional<std::string> username;
    // None when no path was given or it is empty.
    std::optional<std::string> folderPath;
    std::vector<EntryRowBadge> badges;
    // What the icon is made of; the view picks custom, website or standard icon.
    std::int64_t iconID = 0;
    std::string url;

    bool isUntitled() const { return title.empty(); }
    // The first line as shown, with fixed texts passed through `translate`.
    std::string shownTitle(const std::function<std::string(std::string_view)>& translate = {}) const;
    // One line for assistive technology: title, user name, folder, then the badges' labels.
    std::string accessibleText(const std::function<std::string(std::string_view)>& translate = {}) const;

    bool operator==(const EntryRowContent&) const = default;
};

// `username` is already prepared by the caller (references resolved); `folderPath` is given
// only by lists that show folders; `now` decides the expired badge.
EntryRowContent entryRowContent(const KPEntry& entry, std::string_view username,
                                std::optional<std::string_view> folderPath, Date now);

}  // namespace tessaly
