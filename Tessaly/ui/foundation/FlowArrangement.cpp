/*
 * Places all items in one pass, carrying the current line's x, y and height, and reports the
 * bounds of the whole.
 */
#include "Tessaly/ui/foundation/FlowArrangement.hpp"

#include <algorithm>
#include <limits>

namespace tessaly {

FlowArrangement flowArrangement(std::optional<double> width, const std::vector<FlowMeasure>& children, double spacing) {
    const double maxWidth = width ? *width : std::numeric_limits<double>::infinity();
    FlowArrangement out;
    double x = 0, y = 0, lineHeight = 0, widest = 0;
    for (const auto& measure : children) {
        FlowSize size = measure(std::nullopt);
        if (size.width > maxWidth) {
            FlowSize narrowed = measure(maxWidth);
            size = {std::min(maxWidth, narrowed.width), narrowed.height};
        }
        // With width 100, spacing 6 and widths 40, 50 and 30, the items start at 0 and 46; the
        // third would span 102 to 132, so it wraps. The widest line is 96, without trailing
        // spacing.
        if (x > 0 && x + size.width > maxWidth) {
            y += lineHeight + spacing;
            lineHeight = 0;
            x = 0;
        }
        out.positions.push_back({x, y});
        out.sizes.push_back(size);
        lineHeight = std::max(lineHeight, size.height);
        x += size.width + spacing;
        widest = std::max(widest, x - spacing);
    }
    out.size = children.empty() ? FlowSize{0, 0} : FlowSize{widest, y + lineHeight};
    return out;
}

}  // namespace tessaly
