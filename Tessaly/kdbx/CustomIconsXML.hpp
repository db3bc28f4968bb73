#pragma once

#include <optional>

#include "Tessaly/model/OpaqueXMLNodes.hpp"
#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Uuid.hpp"

namespace tessaly::CustomIconsXML {

// The metadata's preserved nodes with an "Icon" appended as the last child of the
// top-level "CustomIcons" fragment (created when missing); none when that fragment
// has no closing tag to insert before.
std::optional<OpaqueXMLNodes> insertingIcon(const Uuid& iconUUID, ByteView imageData, const OpaqueXMLNodes& nodes);

}  // namespace tessaly::CustomIconsXML
