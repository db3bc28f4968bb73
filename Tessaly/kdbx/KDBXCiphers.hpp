#pragma once

// STAND-IN until the kdbx branch is merged: the ChaCha20 keystream over OpenSSL.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

class ChaCha20Keystream {
public:
    static std::optional<ChaCha20Keystream> make(ByteView key, ByteView nonce);
    void apply(std::uint8_t* data, std::size_t size) noexcept;

private:
    struct Context;
    std::shared_ptr<Context> context_;
};

}  // namespace tessaly::KDBXCrypto
