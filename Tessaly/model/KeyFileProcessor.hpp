#pragma once

// Turns the bytes of a key file into the 32 bytes of key material that the
// composite key appends after the password hash.

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::KeyFileProcessor {

enum class KeyFileErrorCode {
    emptyKeyFile,
    xmlKeyDataInvalid,
    xmlHashMismatch,
};

class KeyFileError : public TypedError<KeyFileErrorCode> {
public:
    explicit KeyFileError(KeyFileErrorCode code);
};

constexpr std::size_t keyMaterialSize = 32;

// Tries, in order: empty (error), 32 raw bytes, 64 hex digits, XML key file
// version 1.0 or 2.0, and finally the SHA-256 of the whole file. Always
// returns exactly 32 bytes or throws KeyFileError.
SecureBytes keyMaterial(ByteView data);

}  // namespace tessaly::KeyFileProcessor
