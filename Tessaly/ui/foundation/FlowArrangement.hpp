#pragma once

// The wrapping arrangement of chips: left to right, a new line when the next item would pass
// the width (the first item of a line never moves down, however wide), items aligned at the top
// of their line. Pure; FlowLayout and the tag strip both call it.

#include <functional>
#include <optional>
#include <vector>

namespace tessaly {

struct FlowSize {
    double width = 0;
    double height = 0;
    bool operator==(const FlowSize&) const = default;
};

struct FlowPoint {
    double x = 0;
    double y = 0;
    bool operator==(const FlowPoint&) const = default;
};

struct FlowArrangement {
    std::vector<FlowPoint> positions;
    std::vector<FlowSize> sizes;
    FlowSize size;
    bool operator==(const FlowArrangement&) const = default;
};

// Each child answers its size for a proposed width (none: its ideal size). No width: one line.
using FlowMeasure = std::function<FlowSize(std::optional<double> proposedWidth)>;
FlowArrangement flowArrangement(std::optional<double> width, const std::vector<FlowMeasure>& children, double spacing);

}  // namespace tessaly
