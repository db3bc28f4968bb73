#include "Tessaly/model/OpaqueXMLNodes.hpp"

#include <algorithm>

#include "Tessaly/model/Hashing.hpp"
#include "Tessaly/model/UnicodeText.hpp"

namespace tessaly {

std::optional<std::string> OpaqueXMLNodes::Node::elementName(std::string_view xml) {
    if (xml.empty() || xml.front() != '<') return std::nullopt;
    std::string_view rest = xml.substr(1);
    if (rest.empty() || rest.front() == '/' || rest.front() == '!' || rest.front() == '?') {
        return std::nullopt;
    }
    std::size_t end = 0;
    while (end < rest.size()) {
        if (rest[end] == '>' || rest[end] == '/') break;
        auto [c, next] = unicode::scalarAt(rest, end);
        if (unicode::isWhitespace(c)) break;
        end = next;
    }
    if (end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

std::vector<std::string> OpaqueXMLNodes::nodesAtPathAndIndex(const std::vector<std::string>& path,
                                                             std::int64_t index) const {
    std::vector<std::string> out;
    for (const auto& node : nodes) {
        if (node.insertionIndex == index && node.path == path) out.push_back(node.xml);
    }
    return out;
}

std::int64_t OpaqueXMLNodes::maxInsertionIndex(const std::vector<std::string>& path) const {
    std::optional<std::int64_t> best;
    for (const auto& node : nodes) {
        if (node.path == path && (!best || node.insertionIndex > *best)) best = node.insertionIndex;
    }
    return best.value_or(0);
}

void OpaqueXMLNodes::removeTopLevelElements(std::string_view name) {
    std::erase_if(nodes, [&](const Node& node) {
        if (!node.path.empty()) return false;
        auto element = Node::elementName(node.xml);
        return element && unicode::canonicallyEqual(*element, name);
    });
}

}  // namespace tessaly

std::size_t std::hash<tessaly::OpaqueXMLNodes::Node>::operator()(
    const tessaly::OpaqueXMLNodes::Node& node) const noexcept {
    std::size_t seed = 0;
    for (const auto& part : node.path) tessaly::hashCombineValue(seed, part);
    tessaly::hashCombineValue(seed, node.insertionIndex);
    tessaly::hashCombineValue(seed, node.xml);
    return seed;
}

std::size_t std::hash<tessaly::OpaqueXMLNodes>::operator()(
    const tessaly::OpaqueXMLNodes& nodes) const noexcept {
    std::size_t seed = 0;
    for (const auto& node : nodes.nodes) tessaly::hashCombineValue(seed, node);
    return seed;
}
