#pragma once

// STAND-IN until the kdbx branch is merged: only the case the XML reader raises.

#include "Tessaly/platform/Error.hpp"

namespace tessaly::KDBXParser {

enum class ParseErrorCode {
    unsupportedVersion,
    headerFieldMissing,
    unsupportedProtectedFieldStream,
    kdfParameterOutOfRange,
    kdfResourceLimitExceeded,
    invalidSignature,
    truncatedFile,
    xmlParsingFailed,
    invalidBlockHMAC,
    invalidLegacyBlockHash,
    invalidStreamStartBytes,
    innerHeaderInvalid,
    malformedVariantMap,
};

class ParseError : public TypedError<ParseErrorCode> {
public:
    explicit ParseError(ParseErrorCode code);
};

}  // namespace tessaly::KDBXParser
