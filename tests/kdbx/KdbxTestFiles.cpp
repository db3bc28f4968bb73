/*
 * Builds whole KDBX 4.1 and 3.1 files in memory for tests, and turns parser and crypto errors into
 * text that can be compared. A sealer's constructor writes the header and derives the keys from
 * the layout and the composite key; seal() then encrypts one payload, frames it in blocks and puts
 * the stored header in front. The order differs by format: 4.1 encrypts first and authenticates
 * blocks of ciphertext, while 3.1 hashes blocks of plaintext and encrypts the result.
 */
#include "kdbx/KdbxTestFiles.hpp"

#include <algorithm>

#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

namespace tessaly::testing {

std::string described(const KDBXParser::ParseError& error) {
    return "parse:" + std::to_string(static_cast<int>(error.code())) + ":" + error.what();
}

std::string described(const KDBXCrypto::CryptoError& error) {
    return "crypto:" + std::to_string(static_cast<int>(error.code())) + ":" + error.what();
}

// Only these two error types become text; any other exception passes on to the caller.
std::string outcome(const std::function<void()>& call) {
    try {
        call();
    } catch (const KDBXParser::ParseError& e) {
        return described(e);
    } catch (const KDBXCrypto::CryptoError& e) {
        return described(e);
    }
    return "none";
}

SecureBytes passwordKey(std::string_view password) {
    // KDBX joins the hashes of the key parts and hashes them again. With the password as the only
    // part, that is the SHA-256 of its SHA-256.
    return crypto::sha256<SecureBytes>(crypto::sha256(view(password)));
}

SecureBytes transformedKey(const Kdbx4Layout& layout, ByteView compositeKey) {
    // Parses the same bytes that go into header field 11, so the key follows from what the file
    // itself declares.
    return KDBXCrypto::deriveKey(compositeKey, KDBXParser::readVariantMap(layout.kdfParameters),
                                 KDFExecutionPolicy::application());
}

Bytes buildKdbx4(const Kdbx4Layout& layout, ByteView compositeKey) {
    return Kdbx4Sealer(layout, compositeKey).seal(layout.payload);
}

// ChaCha20 takes a 12-byte nonce, the two CBC ciphers a 16-byte IV.
Kdbx4Sealer::Kdbx4Sealer(const Kdbx4Layout& layout, ByteView compositeKey)
    : layout_(layout), iv_(layout.cipher == KDBXOuterCipher::chacha20 ? 12 : 16, 0x77) {
    layout_.payload.clear();
    Bytes& file = head_;
    appendUInt32(file, 0x9AA2D903);
    appendUInt32(file, 0xB54BFB67);
    appendUInt16(file, 1);
    appendUInt16(file, 4);
    const auto& id = identifierOf(layout.cipher);
    appendField(file, 2, Bytes(id.begin(), id.end()));
    appendField(file, 3, le32(layout.compressionFlags));
    appendField(file, 4, layout.masterSeed);
    appendField(file, 7, iv_);
    appendField(file, 11, layout.kdfParameters);
    // These come after the standard fields but before the end field, so a test can repeat an ID
    // already written.
    for (const auto& [fieldID, data] : layout.extraOuterFields) appendField(file, fieldID, data);
    appendField(file, 0, Bytes{0x0D, 0x0A, 0x0D, 0x0A});
    // A copy, because file grows below: both the hash and the HMAC must cover the header alone,
    // not the hash appended after it.
    const Bytes headerData = file;

    const SecureBytes transformed = transformedKey(layout, compositeKey);
    SecureBytes buffer(layout.masterSeed.begin(), layout.masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    // Must be taken before the 1 is added: the cipher key is SHA-256 of seed and transformed key,
    // the HMAC key SHA-512 of the same bytes plus that 1.
    cipherKey_ = crypto::sha256<SecureBytes>(buffer);
    buffer.push_back(1);
    hmacKey_ = crypto::sha512<SecureBytes>(buffer);

    append(file, crypto::sha256(headerData));
    // The header's key uses the highest 64-bit index, which keeps it apart from the block keys
    // counted up from 0.
    append(file, crypto::hmac(crypto::HashKind::sha256, KDBXCrypto::blockHMACKey(~0ULL, hmacKey_), headerData));
}

Bytes Kdbx4Sealer::seal(ByteView payload) {
    Bytes encrypted;
    switch (layout_.cipher) {
        case KDBXOuterCipher::aes256CBC: encrypted = KDBXCrypto::encryptAES256CBC(payload, cipherKey_, iv_); break;
        case KDBXOuterCipher::chacha20: encrypted = KDBXCrypto::encryptChaCha20(payload, cipherKey_, iv_); break;
        case KDBXOuterCipher::twofish256CBC: encrypted = TwofishCBC::encrypt(payload, cipherKey_, iv_); break;
    }
    if (layout_.alterCiphertext) layout_.alterCiphertext(encrypted);
    const std::size_t blockSize = layout_.blockSize;
    Bytes file;
    // Each block adds 36 bytes, a 32-byte HMAC and a 4-byte length, so 40 is ample. The 2 covers a
    // partial block and the empty last one; max() avoids dividing by zero.
    file.reserve(head_.size() + encrypted.size() + (encrypted.size() / std::max<std::size_t>(blockSize, 1) + 2) * 40);
    append(file, head_);
    Bytes message;
    std::uint64_t index = 0;
    for (std::size_t offset = 0;; offset += blockSize, ++index) {
        // The loop runs once past the data to write an authenticated empty block. For 32 encrypted
        // bytes and a block size of 20, n is 20, 12 and then 0 at offset 40, where the min() below
        // holds the subspan start at 32.
        const std::size_t n = offset >= encrypted.size() ? 0 : std::min(blockSize, encrypted.size() - offset);
        message.clear();
        appendUInt64(message, index);
        appendUInt32(message, static_cast<std::uint32_t>(n));
        append(message, ByteView(encrypted).subspan(std::min(offset, encrypted.size()), n));
        // The index rises by one from 0, so a missing key is always the next to push. Later calls
        // reuse the keys, which is why seal() is not const.
        if (blockKeys_.size() <= index) blockKeys_.push_back(KDBXCrypto::blockHMACKey(index, hmacKey_));
        append(file, crypto::hmac(crypto::HashKind::sha256, blockKeys_[index], message));
        // The 8-byte index is authenticated but not stored, so a reader has to count blocks
        // itself.
        append(file, ByteView(message).subspan(8));
        if (n == 0) break;
    }
    return file;
}

Bytes hashedBlocks(ByteView data, std::size_t blockSize) {
    // Sized ahead: the blocks carry the document in the clear, and a buffer that grows
    // would release copies of it.
    Bytes out;
    // Here 40 is the exact cost of a block: index 4, hash 32, length 4. Five bytes in blocks of 2
    // need 5 + (2 + 2) * 40 = 165, for three data blocks and the final one.
    out.reserve(data.size() + (data.size() / std::max<std::size_t>(blockSize, 1) + 2) * 40);
    std::uint32_t index = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += blockSize, ++index) {
        const ByteView block = data.subspan(offset, std::min(blockSize, data.size() - offset));
        appendUInt32(out, index);
        append(out, crypto::sha256(block));
        appendUInt32(out, static_cast<std::uint32_t>(block.size()));
        append(out, block);
    }
    // The final block carries the next index, a zero hash and length 0. Empty data gives just this
    // block, with index 0.
    appendUInt32(out, index);
    out.insert(out.end(), 32, 0);
    appendUInt32(out, 0);
    return out;
}

namespace {
const Bytes legacyTransformSeed(32, 0x43);
}  // namespace

SecureBytes transformedKey(const Kdbx31Layout& layout, ByteView compositeKey) {
    return KDBXCrypto::aesKDF(compositeKey, legacyTransformSeed, layout.rounds);
}

Bytes buildKdbx31(const Kdbx31Layout& layout, ByteView compositeKey) {
    return Kdbx31Sealer(layout, compositeKey).seal(layout.xml);
}

namespace {
const Bytes legacyMasterSeed(32, 0x21), legacyIV(16, 0x65);
}  // namespace

Kdbx31Sealer::Kdbx31Sealer(const Kdbx31Layout& layout, ByteView compositeKey) : layout_(layout) {
    layout_.xml.clear();
    const Bytes streamKey(32, 0x87);
    Bytes& file = header_;
    appendUInt32(file, 0x9AA2D903);
    appendUInt32(file, 0xB54BFB67);
    appendUInt16(file, 1);
    appendUInt16(file, 3);
    appendLegacyField(file, 2, layout.cipherID);
    appendLegacyField(file, 3, le32(layout.compressionFlags));
    appendLegacyField(file, 4, legacyMasterSeed);
    appendLegacyField(file, 5, legacyTransformSeed);
    appendLegacyField(file, 6, le64(layout.rounds));
    appendLegacyField(file, 7, legacyIV);
    appendLegacyField(file, 8, streamKey);
    // The same flag governs the plaintext prefix in seal(), so the field and the bytes it
    // announces are left out together.
    if (layout.writeStreamStart) appendLegacyField(file, 9, layout.streamStartBytes);
    appendLegacyField(file, 10, le32(layout.innerStreamID));
    appendLegacyField(file, 0, Bytes{0x0D, 0x0A, 0x0D, 0x0A});

    const SecureBytes transformed = transformedKey(layout, compositeKey);
    SecureBytes buffer(legacyMasterSeed.begin(), legacyMasterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    masterKey_ = crypto::sha256<SecureBytes>(buffer);
}

Bytes Kdbx31Sealer::seal(ByteView xml) const {
    Bytes plain = layout_.writeStreamStart ? layout_.streamStartBytes : Bytes();
    append(plain, hashedBlocks(xml, layout_.blockSize));
    // Any ID other than Twofish is encrypted with AES, so a file can also be built with an ID that
    // names no known cipher.
    const bool twofish = KDBXIdentifiers::matches(layout_.cipherID, KDBXIdentifiers::twofish);
    Bytes file = header_;
    append(file, twofish ? TwofishCBC::encrypt(plain, masterKey_, legacyIV)
                         : KDBXCrypto::encryptAES256CBC(plain, masterKey_, legacyIV));
    return file;
}

}  // namespace tessaly::testing
