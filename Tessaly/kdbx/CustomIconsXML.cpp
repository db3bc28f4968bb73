/*
 * Adds an icon to preserved metadata XML by editing text rather than parsing it. The input nodes
 * stay unchanged; the result is an edited copy.
 */
#include "Tessaly/kdbx/CustomIconsXML.hpp"

#include "Tessaly/platform/Base64.hpp"

namespace tessaly::CustomIconsXML {

std::optional<OpaqueXMLNodes> insertingIcon(const Uuid& iconUUID, ByteView imageData, const OpaqueXMLNodes& nodes) {
    static constexpr std::string_view closingTag = "</CustomIcons>";
    const std::string icon = "<Icon><UUID>" + base64Encode(iconUUID.bytes) + "</UUID><Data>" +
                             base64Encode(imageData) + "</Data></Icon>";
    OpaqueXMLNodes result = nodes;
    // Counts along with the loop, because replaceXML addresses the node by its index in the copy.
    std::size_t position = 0;
    for (const auto& node : nodes) {
        if (!node.path.empty() || OpaqueXMLNodes::Node::elementName(node.xml) != "CustomIcons") {
            ++position;
            continue;
        }
        // The last closing tag is sought, so the icon lands after the existing ones. A self-closed
        // element has none and yields no result.
        const std::size_t at = node.xml.rfind(closingTag);
        if (at == std::string_view::npos) return std::nullopt;
        std::string xml;
        xml.reserve(node.xml.size() + icon.size());
        xml.append(node.xml.substr(0, at)).append(icon).append(node.xml.substr(at));
        result.replaceXML(position, xml);
        return result;
    }
    result.append({}, nodes.maxInsertionIndex({}), "<CustomIcons>" + icon + std::string(closingTag));
    return result;
}

}  // namespace tessaly::CustomIconsXML
