/*
 * Supplies the icon grid's numbers, texts and cell measurements through static functions.
 */
#include "Tessaly/ui/groups/GroupIconPicker.hpp"

#include <algorithm>

#include "Tessaly/model/KPEntry.hpp"

namespace tessaly {

const std::vector<std::int64_t>& GroupIconPicker::iconIDs() {
    static const std::vector<std::int64_t> ids = standardIconIDs();
    return ids;
}

std::string GroupIconPicker::cellIdentifier(std::int64_t iconID) {
    return "group-icon-picker.icon." + std::to_string(iconID);
}

std::string GroupIconPicker::title(std::string_view groupName) {
    return groupName.empty() ? std::string(fallbackTitle) : std::string(groupName);
}

// The last column needs no spacing after it, so one is added to the width: 620 gives 632 / 64 = 9.
int GroupIconPicker::columns(int width) {
    return std::max(1, (width + spacing) / (minimumCellWidth + spacing));
}

int GroupIconPicker::cellWidth(int width, int columns) {
    columns = std::max(1, columns);
    // For 620 and 9 columns, (620 - 96) / 9 gives 58.
    return std::max(minimumCellWidth, (width - (columns - 1) * spacing) / columns);
}

}  // namespace tessaly
