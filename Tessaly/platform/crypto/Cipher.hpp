#pragma once

// Block and stream ciphers over OpenSSL, plus the repeated-AES loop of AES-KDF.

#include <cstdint>
#include <optional>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::crypto {

// AES-256-CBC with PKCS#7 padding in one call. Empty optional when the key is not
// 32 bytes, the IV not 16 bytes, or the cipher fails (bad padding included).
std::optional<Bytes> aes256CbcEncrypt(ByteView data, ByteView key, ByteView iv);
std::optional<Bytes> aes256CbcDecrypt(ByteView data, ByteView key, ByteView iv);
// The leading whole blocks of a longer ciphertext, without a padding check.
std::optional<Bytes> aes256CbcDecryptBlocks(ByteView data, ByteView key, ByteView iv);

// One AES-256 key schedule reused for many rounds over a 32-byte buffer: each round
// encrypts the two 16-byte halves in ECB mode, in place. Uses AES-NI when the
// processor has it.
class Aes256EcbRounds {
public:
    // Empty optional when the key is not 32 bytes or no cipher could be set up.
    // `allowHardware` false forces OpenSSL, so tests reach both paths on any machine.
    static std::optional<Aes256EcbRounds> make(ByteView key, bool allowHardware = true);
    Aes256EcbRounds(Aes256EcbRounds&& other) noexcept;
    Aes256EcbRounds& operator=(Aes256EcbRounds&&) = delete;
    Aes256EcbRounds(const Aes256EcbRounds&) = delete;
    ~Aes256EcbRounds();

    // Returns false when the cipher reports an error.
    bool run(std::uint8_t (&block)[32], std::uint64_t rounds) noexcept;

private:
    Aes256EcbRounds() = default;
    alignas(16) std::uint8_t schedule_[15 * 16] = {};
    bool hardware_ = false;
    void* context_ = nullptr;  // EVP_CIPHER_CTX when no AES-NI
};

// Raw ChaCha20 (96-bit nonce, 32-bit block counter starting at 0) in one pass.
// Empty optional when the key is not 32 bytes or the nonce not 12 bytes.
std::optional<Bytes> chacha20Xor(ByteView data, ByteView key, ByteView nonce);

// Encryption fed in pieces, for a payload that is never whole: the joined output equals
// the one-shot call's over the joined input (AES-256-CBC with PKCS#7 padding, raw
// ChaCha20 with the counter from 0).
class EncryptingStream {
public:
    enum class Kind { aes256Cbc, chacha20 };
    // Empty optional when the key is not 32 bytes, the IV not 16 bytes (CBC) or the nonce
    // not 12 (ChaCha20), or no cipher could be set up.
    static std::optional<EncryptingStream> make(Kind kind, ByteView key, ByteView iv);
    EncryptingStream(EncryptingStream&& other) noexcept;
    EncryptingStream& operator=(EncryptingStream&&) = delete;
    EncryptingStream(const EncryptingStream&) = delete;
    // Frees the context, which clears its key schedule.
    ~EncryptingStream();

    // Append the ciphertext to `out`; false when the cipher reports an error (the stream is
    // then unusable). After finish() no more input is taken.
    bool update(ByteView data, Bytes& out);
    bool finish(Bytes& out);

private:
    EncryptingStream() = default;
    void* context_ = nullptr;  // EVP_CIPHER_CTX
    bool finished_ = false;
};

// The counterpart of EncryptingStream, for a payload that is never whole in plaintext: the
// joined output equals the one-shot call's over the joined input. AES-256-CBC holds its last
// block back until finish(), which checks the padding.
class DecryptingStream {
public:
    using Kind = EncryptingStream::Kind;
    // Empty optional as for EncryptingStream::make.
    static std::optional<DecryptingStream> make(Kind kind, ByteView key, ByteView iv);
    DecryptingStream(DecryptingStream&& other) noexcept;
    DecryptingStream& operator=(DecryptingStream&&) = delete;
    DecryptingStream(const DecryptingStream&) = delete;
    // Frees the context, which clears its key schedule and the block it held back.
    ~DecryptingStream();

    // Append the plaintext to `out`; false when the cipher reports an error, and from finish()
    // for a bad padding or a ciphertext that is not whole blocks (the stream is then
    // unusable). After finish() no more input is taken.
    bool update(ByteView data, SecureBytes& out);
    bool finish(SecureBytes& out);

private:
    DecryptingStream() = default;
    void* context_ = nullptr;  // EVP_CIPHER_CTX
    bool finished_ = false;
};

}  // namespace tessaly::crypto
