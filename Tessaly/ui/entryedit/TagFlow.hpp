#pragma once

// Where chips go in a wrapping row: left to right, a new line when the next one would pass
// the width. Qt has no such layout; the widget's layout asks this.

#include <vector>

namespace tessaly::ui {

struct FlowSize {
    int width = 0;
    int height = 0;
};

struct FlowPlacement {
    int x = 0;
    int y = 0;
    bool operator==(const FlowPlacement&) const = default;
};

struct FlowResult {
    std::vector<FlowPlacement> origins;  // one per item, in order
    int height = 0;                      // of all lines; 0 without items
};

// An item wider than the width stands alone on its line; a width of 0 or less puts each
// item on a line of its own.
FlowResult flowLayout(const std::vector<FlowSize>& sizes, int availableWidth, int spacing);

}  // namespace tessaly::ui
