#pragma once

// Twofish-256 in CBC mode with PKCS#7 padding, over the ts_twofish_ shim.

#include <cstdint>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly {

enum class TwofishErrorCode {
    invalidKeyLength,
    invalidIVLength,
    invalidBlockLength,
    invalidCiphertextLength,
    initializationFailed,
    contextCreationFailed,
    operationFailed,
    invalidPadding,
};

// Never shown to the user: the readers and the writer turn it into their own errors.
class TwofishError : public TypedError<TwofishErrorCode> {
public:
    explicit TwofishError(TwofishErrorCode code, std::int64_t actual = 0);
    std::int64_t actual() const noexcept { return actual_; }
    bool operator==(const TwofishError& other) const noexcept {
        return code() == other.code() && actual_ == other.actual_;
    }

private:
    std::int64_t actual_;
};

namespace TwofishCBC {
// Key 32 bytes, IV 16 bytes, data of any length.
Bytes encrypt(ByteView data, ByteView key, ByteView iv);
// Key 32 bytes, IV 16 bytes, data a non-zero multiple of 16 bytes.
Bytes decrypt(ByteView data, ByteView key, ByteView iv);
}  // namespace TwofishCBC

namespace TwofishBlock {
// Block 16 bytes; key 16 or 32 bytes (24 is refused by the block cipher underneath).
Bytes encrypt(ByteView block, ByteView key);
Bytes decrypt(ByteView block, ByteView key);
}  // namespace TwofishBlock

}  // namespace tessaly
