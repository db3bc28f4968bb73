#pragma once

// Twofish-256 in CBC mode with PKCS#7 padding, over the ts_twofish_ shim.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// decrypt() fed in pieces of any length: the joined output equals decrypt()'s over the joined
// input, and the same errors come out. The last block is held back until finish(), which
// checks the padding; the partial and held-back blocks are zeroed with the decryptor.
class Decryptor {
public:
    // Key 32 bytes, IV 16 bytes.
    Decryptor(ByteView key, ByteView iv);
    ~Decryptor();
    Decryptor(const Decryptor&) = delete;
    Decryptor& operator=(const Decryptor&) = delete;

    // Up to data.size() + 16 bytes of room at `out`; returns the bytes written.
    std::size_t update(ByteView data, std::uint8_t* out);
    // Up to 16 bytes of room at `out`; returns the bytes written. Takes no more input after.
    std::size_t finish(std::uint8_t* out);

private:
    struct State;
    std::unique_ptr<State> state_;
};
}  // namespace TwofishCBC

namespace TwofishBlock {
// Block 16 bytes; key 16 or 32 bytes (24 is refused by the block cipher underneath).
Bytes encrypt(ByteView block, ByteView key);
Bytes decrypt(ByteView block, ByteView key);
}  // namespace TwofishBlock

}  // namespace tessaly
