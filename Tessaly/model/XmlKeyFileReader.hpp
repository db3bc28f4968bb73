#pragma once

// Reads the Meta/Version and Key/Data elements of an XML key file through
// expat. Internal to the key-file code.

#include <optional>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::keyfile_detail {

struct XmlKeyFileContent {
    SecureString version;                  // trimmed text of the last Meta/Version
    SecureString dataContent;              // untrimmed text of the last Key/Data
    std::optional<SecureString> dataHashAttribute;
};

// Empty when the document is malformed, declares or refers to entities of its own, or has
// no Key/Data. A DOCTYPE alone is allowed; its DTD is never applied.
std::optional<XmlKeyFileContent> readXmlKeyFile(ByteView data);

}  // namespace tessaly::keyfile_detail

namespace tessaly::keyfile_detail {

// White space is Unicode White_Space.
SecureString trimWhitespace(std::string_view text);
SecureString removeWhitespace(std::string_view text);

}  // namespace tessaly::keyfile_detail
