#pragma once

// Outer cipher identifiers, AES-256-CBC, ChaCha20 and the ChaCha20 keystream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly {

enum class KDBXOuterCipher { aes256CBC, chacha20, twofish256CBC };

namespace KDBXIdentifiers {
using UUIDBytes = std::array<std::uint8_t, 16>;
inline constexpr UUIDBytes aes256 = {0x31, 0xC1, 0xF2, 0xE6, 0xBF, 0x71, 0x43, 0x50,
                                     0xBE, 0x58, 0x05, 0x21, 0x6A, 0xFC, 0x5A, 0xFF};
inline constexpr UUIDBytes chacha20 = {0xD6, 0x03, 0x8A, 0x2B, 0x8B, 0x6F, 0x4C, 0xB5,
                                       0xA5, 0x24, 0x33, 0x9A, 0x31, 0xDB, 0xB5, 0x9A};
inline constexpr UUIDBytes twofish = {0xAD, 0x68, 0xF2, 0x9F, 0x57, 0x6F, 0x4B, 0xB9,
                                      0xA3, 0x6A, 0xD4, 0x7A, 0xF9, 0x65, 0x34, 0x6C};
inline constexpr UUIDBytes aesKDF = {0xC9, 0xD9, 0xF3, 0x9A, 0x62, 0x8A, 0x44, 0x60,
                                     0xBF, 0x74, 0x0D, 0x08, 0xC1, 0x8A, 0x4F, 0xEA};
inline constexpr UUIDBytes argon2d = {0xEF, 0x63, 0x6D, 0xDF, 0x8C, 0x29, 0x44, 0x4B,
                                      0x91, 0xF7, 0xA9, 0xA4, 0x03, 0xE3, 0x0A, 0x0C};
inline constexpr UUIDBytes argon2id = {0x9E, 0x29, 0x8B, 0x19, 0x56, 0xDB, 0x47, 0x73,
                                       0xB2, 0x3D, 0xFC, 0x3E, 0xC6, 0xF0, 0xA1, 0xE6};

bool matches(ByteView bytes, const UUIDBytes& id) noexcept;
}  // namespace KDBXIdentifiers

// The cipher whose identifier equals the bytes exactly; empty for anything else.
std::optional<KDBXOuterCipher> outerCipherFromID(ByteView cipherID) noexcept;
// As outerCipherFromID, but an unknown identifier throws unsupportedCipher.
KDBXOuterCipher resolveOuterCipher(ByteView cipherID);
const KDBXIdentifiers::UUIDBytes& identifierOf(KDBXOuterCipher cipher) noexcept;

namespace crypto {
class DecryptingStream;
}
namespace TwofishCBC {
class Decryptor;
}

namespace KDBXCrypto {

// The outer cipher's decryption fed in pieces, whichever the cipher: the joined output is the
// whole payload's plaintext. Throws CryptoError decryptionFailed where decrypting the whole
// payload at once fails: a key or IV of the wrong length (when made), a bad padding or a
// ciphertext that is not whole blocks (from finish()).
class PayloadDecryptor {
public:
    // The ciphertext the readers decrypt per call: small enough that the plaintext is still in
    // the caches when zlib reads it.
    static constexpr std::size_t slice = std::size_t{64} << 10;

    PayloadDecryptor(KDBXOuterCipher cipher, ByteView key, ByteView iv);
    ~PayloadDecryptor();
    PayloadDecryptor(const PayloadDecryptor&) = delete;
    PayloadDecryptor& operator=(const PayloadDecryptor&) = delete;

    // Appends the plaintext that the data completes to `out`.
    void update(ByteView data, SecureBytes& out);
    // Appends the rest; takes no more input after.
    void finish(SecureBytes& out);

private:
    std::unique_ptr<crypto::DecryptingStream> openssl_;
    std::unique_ptr<TwofishCBC::Decryptor> twofish_;
};

Bytes encryptAES256CBC(ByteView data, ByteView key, ByteView iv);
Bytes decryptAES256CBC(ByteView data, ByteView key, ByteView iv);
Bytes encryptChaCha20(ByteView data, ByteView key, ByteView nonce);
Bytes decryptChaCha20(ByteView data, ByteView key, ByteView nonce);

// Raw ChaCha20 (counter from 0, 96-bit nonce) consumed in pieces: one keystream runs
// across all protected values of a document.
class ChaCha20Keystream {
public:
    // Empty unless the key is 32 bytes and the nonce 12.
    static std::optional<ChaCha20Keystream> make(ByteView key, ByteView nonce);
    ChaCha20Keystream(const ChaCha20Keystream& other) = default;
    ChaCha20Keystream& operator=(const ChaCha20Keystream& other) = default;
    ~ChaCha20Keystream();

    Bytes xor_(ByteView data);
    // In place, for callers that already own the buffer.
    void apply(std::uint8_t* data, std::size_t size) noexcept;
    // Moves to a byte offset from the stream's start.
    void seek(std::uint64_t offset) noexcept;

private:
    ChaCha20Keystream() = default;
    void nextBlock() noexcept;
    std::array<std::uint32_t, 16> initialState_{};
    std::uint32_t counter_ = 0;
    std::array<std::uint8_t, 64> block_{};
    std::size_t blockOffset_ = 64;  // no block yet
};

}  // namespace KDBXCrypto

}  // namespace tessaly
