#include "kdbx/KdbxTestFiles.hpp"

#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

namespace tessaly::testing {

SecureBytes passwordKey(std::string_view password) {
    return crypto::sha256<SecureBytes>(crypto::sha256(view(password)));
}

Bytes buildKdbx4(const Kdbx4Spec& spec, ByteView compositeKey) {
    const Bytes iv(spec.cipher == KDBXOuterCipher::chacha20 ? 12 : 16, 0x77);
    Bytes file;
    appendUInt32(file, 0x9AA2D903);
    appendUInt32(file, 0xB54BFB67);
    appendUInt16(file, 1);
    appendUInt16(file, 4);
    const auto& id = identifierOf(spec.cipher);
    appendField(file, 2, Bytes(id.begin(), id.end()));
    appendField(file, 3, le32(spec.compressionFlags));
    appendField(file, 4, spec.masterSeed);
    appendField(file, 7, iv);
    appendField(file, 11, spec.kdfParameters);
    for (const auto& [fieldID, data] : spec.extraOuterFields) appendField(file, fieldID, data);
    appendField(file, 0, Bytes{0x0D, 0x0A, 0x0D, 0x0A});
    const Bytes headerData = file;

    const SecureBytes transformed = KDBXCrypto::deriveKey(
        compositeKey, KDBXParser::readVariantMap(spec.kdfParameters), KDFExecutionPolicy::application());
    SecureBytes buffer(spec.masterSeed.begin(), spec.masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    const SecureBytes cipherKey = crypto::sha256<SecureBytes>(buffer);
    buffer.push_back(1);
    const SecureBytes hmacKey = crypto::sha512<SecureBytes>(buffer);

    append(file, crypto::sha256(headerData));
    append(file, crypto::hmac(crypto::HashKind::sha256, KDBXCrypto::blockHMACKey(~0ULL, hmacKey), headerData));

    Bytes encrypted;
    switch (spec.cipher) {
        case KDBXOuterCipher::aes256CBC: encrypted = KDBXCrypto::encryptAES256CBC(spec.payload, cipherKey, iv); break;
        case KDBXOuterCipher::chacha20: encrypted = KDBXCrypto::encryptChaCha20(spec.payload, cipherKey, iv); break;
        case KDBXOuterCipher::twofish256CBC: encrypted = TwofishCBC::encrypt(spec.payload, cipherKey, iv); break;
    }
    std::uint64_t index = 0;
    for (std::size_t offset = 0;; offset += spec.blockSize, ++index) {
        const std::size_t n = offset >= encrypted.size() ? 0 : std::min(spec.blockSize, encrypted.size() - offset);
        Bytes message = le64(index);
        appendUInt32(message, static_cast<std::uint32_t>(n));
        append(message, ByteView(encrypted).subspan(std::min(offset, encrypted.size()), n));
        append(file, crypto::hmac(crypto::HashKind::sha256, KDBXCrypto::blockHMACKey(index, hmacKey), message));
        append(file, ByteView(message).subspan(8));
        if (n == 0) break;
    }
    return file;
}

}  // namespace tessaly::testing
