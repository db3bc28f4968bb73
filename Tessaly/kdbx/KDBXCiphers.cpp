/*
 * Turns cipher identifiers from the file into outer ciphers and runs these on whole payloads or,
 * through PayloadDecryptor, piece by piece. Failures of the OpenSSL wrappers and of Twofish both
 * come out as CryptoError. ChaCha20Keystream computes its own blocks and keeps its position
 * between calls, so data must be applied in stream order or after a seek.
 */
#include "Tessaly/kdbx/KDBXCiphers.hpp"

#include <algorithm>
#include <cstring>

#include "Tessaly/kdbx/ByteReader.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Cipher.hpp"
#include "TessalyTwofish/Twofish.hpp"

namespace tessaly {

bool KDBXIdentifiers::matches(ByteView bytes, const UUIDBytes& id) noexcept {
    // The size is compared first, so std::equal never reads past a short identifier.
    return bytes.size() == id.size() && std::equal(bytes.begin(), bytes.end(), id.begin());
}

std::optional<KDBXOuterCipher> outerCipherFromID(ByteView cipherID) noexcept {
    if (KDBXIdentifiers::matches(cipherID, KDBXIdentifiers::aes256)) return KDBXOuterCipher::aes256CBC;
    if (KDBXIdentifiers::matches(cipherID, KDBXIdentifiers::chacha20)) return KDBXOuterCipher::chacha20;
    if (KDBXIdentifiers::matches(cipherID, KDBXIdentifiers::twofish)) return KDBXOuterCipher::twofish256CBC;
    return std::nullopt;
}

KDBXOuterCipher resolveOuterCipher(ByteView cipherID) {
    if (auto cipher = outerCipherFromID(cipherID)) return *cipher;
    throw KDBXCrypto::CryptoError::unsupportedCipher(lowercaseHex(cipherID));
}

const KDBXIdentifiers::UUIDBytes& identifierOf(KDBXOuterCipher cipher) noexcept {
    switch (cipher) {
        case KDBXOuterCipher::aes256CBC: return KDBXIdentifiers::aes256;
        case KDBXOuterCipher::chacha20: return KDBXIdentifiers::chacha20;
        case KDBXOuterCipher::twofish256CBC: break;
    }
    return KDBXIdentifiers::twofish;
}

namespace KDBXCrypto {

namespace {

// The OpenSSL wrappers report failure as an empty optional; the caller chooses the error code that
// it becomes.
Bytes orThrow(std::optional<Bytes> result, CryptoErrorCode code) {
    if (!result) throw CryptoError(code);
    return std::move(*result);
}

// The count must be 1 to 31, since a shift by 32 is undefined; the calls below use 16, 12, 8 and
// 7.
inline std::uint32_t rotl(std::uint32_t v, int n) noexcept { return v << n | v >> (32 - n); }

inline void quarterRound(std::uint32_t* x, int a, int b, int c, int d) noexcept {
    x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
    x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
    x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

}  // namespace

Bytes encryptAES256CBC(ByteView data, ByteView key, ByteView iv) {
    return orThrow(crypto::aes256CbcEncrypt(data, key, iv), CryptoErrorCode::encryptionFailed);
}

Bytes decryptAES256CBC(ByteView data, ByteView key, ByteView iv) {
    return orThrow(crypto::aes256CbcDecrypt(data, key, iv), CryptoErrorCode::decryptionFailed);
}

// The payload goes through OpenSSL's ChaCha20, the same raw cipher as the keystream
// below with the counter starting at 0.
Bytes encryptChaCha20(ByteView data, ByteView key, ByteView nonce) {
    return orThrow(crypto::chacha20Xor(data, key, nonce), CryptoErrorCode::encryptionFailed);
}

Bytes decryptChaCha20(ByteView data, ByteView key, ByteView nonce) {
    return orThrow(crypto::chacha20Xor(data, key, nonce), CryptoErrorCode::decryptionFailed);
}

// Sets exactly one of the two members or throws; update() and finish() pick the cipher by whether
// openssl_ is set.
PayloadDecryptor::PayloadDecryptor(KDBXOuterCipher cipher, ByteView key, ByteView iv) {
    if (cipher == KDBXOuterCipher::twofish256CBC) {
        try {
            twofish_ = std::make_unique<TwofishCBC::Decryptor>(key, iv);
        } catch (const TwofishError&) {
            throw CryptoError(CryptoErrorCode::decryptionFailed);
        }
        return;
    }
    auto stream = crypto::DecryptingStream::make(cipher == KDBXOuterCipher::chacha20
                                                     ? crypto::DecryptingStream::Kind::chacha20
                                                     : crypto::DecryptingStream::Kind::aes256Cbc,
                                                 key, iv);
    if (!stream) throw CryptoError(CryptoErrorCode::decryptionFailed);
    openssl_ = std::make_unique<crypto::DecryptingStream>(std::move(*stream));
}

PayloadDecryptor::~PayloadDecryptor() = default;

void PayloadDecryptor::update(ByteView data, SecureBytes& out) {
    if (openssl_) {
        if (!openssl_->update(data, out)) throw CryptoError(CryptoErrorCode::decryptionFailed);
        return;
    }
    const std::size_t at = out.size();
    // Room for one block beyond the input, as a block held back earlier may come out now. The size
    // is then cut to what was written, or back to the old length on failure, so the caller's
    // earlier output stays intact.
    out.resize(at + data.size() + 16);
    try {
        out.resize(at + twofish_->update(data, out.data() + at));
    } catch (const TwofishError&) {
        out.resize(at);
        throw CryptoError(CryptoErrorCode::decryptionFailed);
    }
}

void PayloadDecryptor::finish(SecureBytes& out) {
    if (openssl_) {
        if (!openssl_->finish(out)) throw CryptoError(CryptoErrorCode::decryptionFailed);
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + 16);
    try {
        out.resize(at + twofish_->finish(out.data() + at));
    } catch (const TwofishError&) {
        out.resize(at);
        throw CryptoError(CryptoErrorCode::decryptionFailed);
    }
}

std::optional<ChaCha20Keystream> ChaCha20Keystream::make(ByteView key, ByteView nonce) {
    if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
    ChaCha20Keystream stream;
    auto& s = stream.initialState_;
    s[0] = 0x61707865;
    s[1] = 0x3320646E;
    s[2] = 0x79622D32;
    s[3] = 0x6B206574;
    // The state is four constant words, eight key words, the counter in word 12 and three nonce
    // words.
    for (int i = 0; i < 8; ++i) s[4 + i] = KDBXParser::loadUInt32(key.data() + 4 * i);
    // Stays 0 here: nextBlock puts the running counter into its own copy.
    s[12] = 0;
    for (int i = 0; i < 3; ++i) s[13 + i] = KDBXParser::loadUInt32(nonce.data() + 4 * i);
    return stream;
}

// The state contains the key, and the block may hold keystream not used yet.
ChaCha20Keystream::~ChaCha20Keystream() {
    secureZero(initialState_.data(), sizeof initialState_);
    secureZero(block_.data(), block_.size());
}

void ChaCha20Keystream::nextBlock() noexcept {
    std::uint32_t input[16];
    std::uint32_t x[16];
    std::memcpy(input, initialState_.data(), sizeof input);
    input[12] = counter_;
    std::memcpy(x, input, sizeof x);
    // Each turn mixes the four columns and then the four diagonals, so ten turns make ChaCha20's
    // 20 rounds.
    for (int i = 0; i < 10; ++i) {
        quarterRound(x, 0, 4, 8, 12);
        quarterRound(x, 1, 5, 9, 13);
        quarterRound(x, 2, 6, 10, 14);
        quarterRound(x, 3, 7, 11, 15);
        quarterRound(x, 0, 5, 10, 15);
        quarterRound(x, 1, 6, 11, 12);
        quarterRound(x, 2, 7, 8, 13);
        quarterRound(x, 3, 4, 9, 14);
    }
    // Adding the input back keeps the rounds from simply being run in reverse to recover the key.
    for (int i = 0; i < 16; ++i) KDBXParser::storeUInt32(block_.data() + 4 * i, x[i] + input[i]);
    secureZero(input, sizeof input);
    secureZero(x, sizeof x);
    ++counter_;
    blockOffset_ = 0;
}

// Unused keystream carries over to the next call: after 10 bytes, a call with 60 takes the block's
// last 54 and 6 from a new one.
void ChaCha20Keystream::apply(std::uint8_t* data, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
        if (blockOffset_ == block_.size()) nextBlock();
        const std::size_t n = std::min(size - done, block_.size() - blockOffset_);
        for (std::size_t i = 0; i < n; ++i) data[done + i] ^= block_[blockOffset_ + i];
        blockOffset_ += n;
        done += n;
    }
}

// Offset 130 gives counter 2 and, once that block is made, position 2 in it. On a block boundary
// no block is made yet: the offset marks the old one as used up and apply() makes the next.
void ChaCha20Keystream::seek(std::uint64_t offset) noexcept {
    counter_ = static_cast<std::uint32_t>(offset / 64);
    blockOffset_ = block_.size();
    if (offset % 64 != 0) {
        nextBlock();
        blockOffset_ = static_cast<std::size_t>(offset % 64);
    }
}

// The same call encrypts and decrypts, and it moves the stream on by the data's size.
Bytes ChaCha20Keystream::xor_(ByteView data) {
    Bytes out(data.begin(), data.end());
    apply(out.data(), out.size());
    return out;
}

}  // namespace KDBXCrypto

}  // namespace tessaly
