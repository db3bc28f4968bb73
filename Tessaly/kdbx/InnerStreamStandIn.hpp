#pragma once

// STAND-IN until the kdbx branch's KDBXCrypto::ChaCha20Keystream is merged: the same
// raw ChaCha20 (32-bit block counter from 0, 96-bit nonce) consumed in pieces.

#include <memory>
#include <optional>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::kdbxwrite {

class ChaCha20StreamStandIn {
public:
    // None unless the key has 32 bytes and the nonce 12.
    static std::optional<ChaCha20StreamStandIn> make(ByteView key, ByteView nonce);

    // XORs the bytes in place with the next keystream bytes.
    void xorInPlace(std::uint8_t* data, std::size_t size);

private:
    struct Context;
    struct Free {
        void operator()(Context* context) const noexcept;
    };
    std::unique_ptr<Context, Free> context_;
};

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(ByteView bytes);

}  // namespace tessaly::kdbxwrite
