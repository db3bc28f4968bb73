#include "Tessaly/kdbx/CustomIconsXML.hpp"

#include "Tessaly/platform/Base64.hpp"

namespace tessaly::CustomIconsXML {

std::optional<OpaqueXMLNodes> insertingIcon(const Uuid& iconUUID, ByteView imageData, const OpaqueXMLNodes& nodes) {
    static constexpr std::string_view closingTag = "</CustomIcons>";
    const std::string icon = "<Icon><UUID>" + base64Encode(iconUUID.bytes) + "</UUID><Data>" +
                             base64Encode(imageData) + "</Data></Icon>";
    OpaqueXMLNodes result = nodes;
    for (auto& node : result.nodes) {
        if (!node.path.empty() || OpaqueXMLNodes::Node::elementName(node.xml) != "CustomIcons") continue;
        const std::size_t at = node.xml.rfind(closingTag);
        if (at == std::string::npos) return std::nullopt;
        node.xml.insert(at, icon);
        return result;
    }
    result.nodes.push_back({{}, nodes.maxInsertionIndex({}), "<CustomIcons>" + icon + std::string(closingTag)});
    return result;
}

}  // namespace tessaly::CustomIconsXML
