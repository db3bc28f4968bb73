#pragma once

// The group icon picker without Qt: the 69 standard icon numbers in order, the title, the
// cells' identifiers and selection, and how many columns fit a width.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct GroupIconPicker {
    static constexpr std::string_view fallbackTitle = "Group Icon";
    static constexpr std::string_view cancelIdentifier = "group-icon-picker.cancel";
    static constexpr int minimumCellWidth = 52;
    static constexpr int spacing = 12;
    static constexpr int minimumWidth = 620;
    static constexpr int height = 560;

    // 0 to 68, built once.
    static const std::vector<std::int64_t>& iconIDs();
    static std::string cellIdentifier(std::int64_t iconID);
    // The group's name when not empty, else fallbackTitle (untranslated: `titleIsFallback`).
    static std::string title(std::string_view groupName);
    static bool titleIsFallback(std::string_view groupName) { return groupName.empty(); }
    // As many columns of at least minimumCellWidth as fit, spacing between them; at least one.
    static int columns(int width);
    // The width of each cell when `columns` share `width`.
    static int cellWidth(int width, int columns);
};

}  // namespace tessaly
