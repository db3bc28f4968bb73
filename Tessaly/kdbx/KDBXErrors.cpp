// STAND-IN until the kdbx branch is merged.
#include "Tessaly/kdbx/KDBXErrors.hpp"

namespace tessaly::KDBXParser {

ParseError::ParseError(ParseErrorCode code) : TypedError(code, "Failed to parse database XML") {}

}  // namespace tessaly::KDBXParser
