#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// XML fragments the model does not hold, each with the place it stood, so a save writes
// them back where they were.
struct OpaqueXMLNodes {
    struct Node {
        // Element names between the owner's element and the fragment's parent.
        std::vector<std::string> path;
        // How many modelled siblings came before the fragment.
        std::int64_t insertionIndex = 0;
        // One complete element.
        std::string xml;

        // The name of the fragment's element; none for closing tags, comments,
        // declarations, processing instructions and text that does not start with "<".
        static std::optional<std::string> elementName(std::string_view xml);

        bool operator==(const Node&) const = default;
    };

    std::vector<Node> nodes;

    static OpaqueXMLNodes empty() { return {}; }

    // The fragments at exactly this path and position, in stored order.
    std::vector<std::string> nodesAtPathAndIndex(const std::vector<std::string>& path,
                                                 std::int64_t index) const;
    // The largest position at exactly this path; 0 when there is none.
    std::int64_t maxInsertionIndex(const std::vector<std::string>& path) const;
    // Drops every direct-child fragment whose element is `name`.
    void removeTopLevelElements(std::string_view name);

    bool operator==(const OpaqueXMLNodes&) const = default;
};

}  // namespace tessaly

template <>
struct std::hash<tessaly::OpaqueXMLNodes::Node> {
    std::size_t operator()(const tessaly::OpaqueXMLNodes::Node& node) const noexcept;
};
template <>
struct std::hash<tessaly::OpaqueXMLNodes> {
    std::size_t operator()(const tessaly::OpaqueXMLNodes& nodes) const noexcept;
};
