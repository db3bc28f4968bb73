/*
 * Keeps one ChaCha20 keystream running across calls and encodes bytes as Base64. make() sets up
 * the cipher and each xorInPlace() goes on where the last one stopped, so values must be processed
 * in the same order on both sides. The position lives in the owned context and moves with the
 * stream.
 */
#include "Tessaly/kdbx/InnerStreamStandIn.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tessaly::kdbxwrite {

struct ChaCha20StreamStandIn::Context {
    EVP_CIPHER_CTX* cipher = nullptr;
};

void ChaCha20StreamStandIn::Free::operator()(Context* context) const noexcept {
    // The cipher is null when its allocation failed in make().
    if (context->cipher) EVP_CIPHER_CTX_free(context->cipher);
    delete context;
}

std::optional<ChaCha20StreamStandIn> ChaCha20StreamStandIn::make(ByteView key, ByteView nonce) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    ChaCha20StreamStandIn stream;
    stream.context_.reset(new Context);
    stream.context_->cipher = EVP_CIPHER_CTX_new();
    // OpenSSL's IV is the 32-bit little-endian counter followed by the nonce.
    std::array<std::uint8_t, 16> iv{};
    // The first four bytes stay zero, so the keystream starts at block 0.
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    if (!stream.context_->cipher ||
        EVP_EncryptInit_ex(stream.context_->cipher, EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) {
        return std::nullopt;
    }
    return stream;
}

void ChaCha20StreamStandIn::xorInPlace(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // OpenSSL takes an int length: 3 GiB goes through as three pieces of one continuous
        // keystream.
        const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        int written = 0;
        if (EVP_EncryptUpdate(context_->cipher, data, &written, data, piece) != 1 || written != piece) {
            throw std::runtime_error("ChaCha20 keystream failed");
        }
        data += piece;
        size -= static_cast<std::size_t>(piece);
    }
}

std::string base64Encode(ByteView bytes) {
    // Four input bytes need 4 * ((4 + 2) / 3) = 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace tessaly::kdbxwrite
