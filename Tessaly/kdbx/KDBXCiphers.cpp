// STAND-IN until the kdbx branch is merged.
#include "Tessaly/kdbx/KDBXCiphers.hpp"

#include <openssl/evp.h>

namespace tessaly::KDBXCrypto {

struct ChaCha20Keystream::Context {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<ChaCha20Keystream> ChaCha20Keystream::make(ByteView key, ByteView nonce) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    std::uint8_t iv[16] = {};
    for (std::size_t i = 0; i < 12; ++i) iv[4 + i] = nonce[i];
    ChaCha20Keystream stream;
    stream.context_ = std::make_shared<Context>();
    if (!stream.context_->ctx ||
        EVP_EncryptInit_ex(stream.context_->ctx, EVP_chacha20(), nullptr, key.data(), iv) != 1)
        return std::nullopt;
    return stream;
}

void ChaCha20Keystream::apply(std::uint8_t* data, std::size_t size) noexcept {
    while (size > 0) {
        int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
        int written = 0;
        EVP_EncryptUpdate(context_->ctx, data, &written, data, chunk);
        data += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace tessaly::KDBXCrypto
