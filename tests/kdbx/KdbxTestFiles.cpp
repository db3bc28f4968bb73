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
    return crypto::sha256<SecureBytes>(crypto::sha256(view(password)));
}

SecureBytes transformedKey(const Kdbx4Layout& layout, ByteView compositeKey) {
    return KDBXCrypto::deriveKey(compositeKey, KDBXParser::readVariantMap(layout.kdfParameters),
                                 KDFExecutionPolicy::application());
}

Bytes buildKdbx4(const Kdbx4Layout& layout, ByteView compositeKey) {
    const Bytes iv(layout.cipher == KDBXOuterCipher::chacha20 ? 12 : 16, 0x77);
    Bytes file;
    appendUInt32(file, 0x9AA2D903);
    appendUInt32(file, 0xB54BFB67);
    appendUInt16(file, 1);
    appendUInt16(file, 4);
    const auto& id = identifierOf(layout.cipher);
    appendField(file, 2, Bytes(id.begin(), id.end()));
    appendField(file, 3, le32(layout.compressionFlags));
    appendField(file, 4, layout.masterSeed);
    appendField(file, 7, iv);
    appendField(file, 11, layout.kdfParameters);
    for (const auto& [fieldID, data] : layout.extraOuterFields) appendField(file, fieldID, data);
    appendField(file, 0, Bytes{0x0D, 0x0A, 0x0D, 0x0A});
    const Bytes headerData = file;

    const SecureBytes transformed = layout.transformedKey ? *layout.transformedKey : transformedKey(layout, compositeKey);
    SecureBytes buffer(layout.masterSeed.begin(), layout.masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    const SecureBytes cipherKey = crypto::sha256<SecureBytes>(buffer);
    buffer.push_back(1);
    const SecureBytes hmacKey = crypto::sha512<SecureBytes>(buffer);

    append(file, crypto::sha256(headerData));
    append(file, crypto::hmac(crypto::HashKind::sha256, KDBXCrypto::blockHMACKey(~0ULL, hmacKey), headerData));

    Bytes encrypted;
    switch (layout.cipher) {
        case KDBXOuterCipher::aes256CBC: encrypted = KDBXCrypto::encryptAES256CBC(layout.payload, cipherKey, iv); break;
        case KDBXOuterCipher::chacha20: encrypted = KDBXCrypto::encryptChaCha20(layout.payload, cipherKey, iv); break;
        case KDBXOuterCipher::twofish256CBC: encrypted = TwofishCBC::encrypt(layout.payload, cipherKey, iv); break;
    }
    if (layout.alterCiphertext) layout.alterCiphertext(encrypted);
    std::uint64_t index = 0;
    for (std::size_t offset = 0;; offset += layout.blockSize, ++index) {
        const std::size_t n = offset >= encrypted.size() ? 0 : std::min(layout.blockSize, encrypted.size() - offset);
        Bytes message = le64(index);
        appendUInt32(message, static_cast<std::uint32_t>(n));
        append(message, ByteView(encrypted).subspan(std::min(offset, encrypted.size()), n));
        append(file, crypto::hmac(crypto::HashKind::sha256, KDBXCrypto::blockHMACKey(index, hmacKey), message));
        append(file, ByteView(message).subspan(8));
        if (n == 0) break;
    }
    return file;
}

Bytes hashedBlocks(ByteView data, std::size_t blockSize) {
    // Sized ahead: the blocks carry the document in the clear, and a buffer that grows
    // would release copies of it.
    Bytes out;
    out.reserve(data.size() + (data.size() / std::max<std::size_t>(blockSize, 1) + 2) * 40);
    std::uint32_t index = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += blockSize, ++index) {
        const ByteView block = data.subspan(offset, std::min(blockSize, data.size() - offset));
        appendUInt32(out, index);
        append(out, crypto::sha256(block));
        appendUInt32(out, static_cast<std::uint32_t>(block.size()));
        append(out, block);
    }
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
    const Bytes masterSeed(32, 0x21), iv(16, 0x65), streamKey(32, 0x87);
    Bytes file;
    appendUInt32(file, 0x9AA2D903);
    appendUInt32(file, 0xB54BFB67);
    appendUInt16(file, 1);
    appendUInt16(file, 3);
    appendLegacyField(file, 2, layout.cipherID);
    appendLegacyField(file, 3, le32(layout.compressionFlags));
    appendLegacyField(file, 4, masterSeed);
    appendLegacyField(file, 5, legacyTransformSeed);
    appendLegacyField(file, 6, le64(layout.rounds));
    appendLegacyField(file, 7, iv);
    appendLegacyField(file, 8, streamKey);
    if (layout.writeStreamStart) appendLegacyField(file, 9, layout.streamStartBytes);
    appendLegacyField(file, 10, le32(layout.innerStreamID));
    appendLegacyField(file, 0, Bytes{0x0D, 0x0A, 0x0D, 0x0A});

    const SecureBytes transformed = layout.transformedKey ? *layout.transformedKey : transformedKey(layout, compositeKey);
    SecureBytes buffer(masterSeed.begin(), masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    const SecureBytes masterKey = crypto::sha256<SecureBytes>(buffer);
    Bytes plain = layout.writeStreamStart ? layout.streamStartBytes : Bytes();
    append(plain, hashedBlocks(layout.xml, layout.blockSize));
    const bool twofish = KDBXIdentifiers::matches(layout.cipherID, KDBXIdentifiers::twofish);
    append(file, twofish ? TwofishCBC::encrypt(plain, masterKey, iv) : KDBXCrypto::encryptAES256CBC(plain, masterKey, iv));
    return file;
}

}  // namespace tessaly::testing
