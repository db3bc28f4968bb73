/*
 * Places items greedily in one pass, carrying a cursor and the height of the current line, so a
 * finished line is never revisited.
 */
#include "Tessaly/ui/entryedit/TagFlow.hpp"

#include <algorithm>

namespace tessaly::ui {

FlowResult flowLayout(const std::vector<FlowSize>& sizes, int availableWidth, int spacing) {
    FlowResult result;
    result.origins.reserve(sizes.size());
    int x = 0;
    int y = 0;
    int lineHeight = 0;
    bool lineEmpty = true;
    for (const auto& size : sizes) {
        // With width 100 and spacing 6, widths 50 and 44 share a line (50 + 6 + 44 = 100), while
        // 50 and 45 wrap.
        if (!lineEmpty && x + spacing + size.width > availableWidth) {
            y += lineHeight + spacing;
            x = 0;
            lineHeight = 0;
            lineEmpty = true;
        }
        if (!lineEmpty) x += spacing;
        result.origins.push_back({x, y});
        x += size.width;
        lineHeight = std::max(lineHeight, size.height);
        lineEmpty = false;
    }
    result.height = sizes.empty() ? 0 : y + lineHeight;
    return result;
}

}  // namespace tessaly::ui
