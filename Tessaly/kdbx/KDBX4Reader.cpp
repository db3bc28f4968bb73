#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

#include <cstring>

namespace tessaly {

namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;

constexpr std::uint64_t headerHMACIndex = 0xFFFFFFFFFFFFFFFFULL;

struct DerivedKeys {
    SecureBytes cipherKey;
    SecureBytes hmacKey;
};

// Cipher key = SHA-256(seed ‖ transformed); HMAC key = SHA-512(seed ‖ transformed ‖ 0x01).
DerivedKeys deriveKeys(ByteView masterSeed, ByteView transformedKey) {
    SecureBytes buffer(masterSeed.begin(), masterSeed.end());
    buffer.insert(buffer.end(), transformedKey.begin(), transformedKey.end());
    DerivedKeys keys;
    keys.cipherKey = crypto::sha256<SecureBytes>(buffer);
    buffer.push_back(0x01);
    keys.hmacKey = crypto::sha512<SecureBytes>(buffer);
    return keys;
}

void checkHeaderHash(ByteView headerData, ByteView storedHash) {
    if (!KDBXParser::constantTimeEquals(crypto::sha256(headerData), storedHash)) {
        throw ParseError(ParseErrorCode::invalidSignature);
    }
}

void checkHeaderHMAC(ByteView headerData, ByteView storedHMAC, ByteView hmacKey) {
    const SecureBytes key = KDBXCrypto::blockHMACKey(headerHMACIndex, hmacKey);
    if (!KDBXParser::constantTimeEquals(crypto::hmac(crypto::HashKind::sha256, key, headerData), storedHMAC)) {
        throw CryptoError(CryptoErrorCode::hmacMismatch);
    }
}

Bytes decryptPayload(ByteView encrypted, const KDBXParser::Header& header, ByteView cipherKey) {
    switch (resolveOuterCipher(header.cipherID)) {
        case KDBXOuterCipher::aes256CBC: return KDBXCrypto::decryptAES256CBC(encrypted, cipherKey, header.encryptionIV);
        case KDBXOuterCipher::chacha20: return KDBXCrypto::decryptChaCha20(encrypted, cipherKey, header.encryptionIV);
        case KDBXOuterCipher::twofish256CBC:
            try {
                return TwofishCBC::decrypt(encrypted, cipherKey, header.encryptionIV);
            } catch (const TwofishError&) {
                throw CryptoError(CryptoErrorCode::decryptionFailed);
            }
    }
    throw CryptoError(CryptoErrorCode::decryptionFailed);
}

// Inflates when the flags say gzip; a payload that does not inflate may still hold an
// uncompressed inner header followed by compressed or plain XML.
void splitPayload(Bytes& payload, KDBXParser::DecryptedPayload& out) {
    const bool compressed = out.header.compressionFlags == 1;
    bool inflated = false;
    if (compressed) {
        try {
            Bytes inflatedPayload = KDBXCrypto::gzipDecompress(payload);
            wipe(payload);
            payload = std::move(inflatedPayload);
            inflated = true;
        } catch (const CryptoError&) {
        }
    }
    KDBXParser::ByteReader reader(payload);
    KDBXParser::InnerHeader inner = KDBXParser::readInnerHeader(reader);
    if (reader.atEnd() && inner.innerStreamID == 0 && inner.innerStreamKey.empty()) {
        // Not a header after all: what it seemed to hold is part of the document.
        reader.seek(0);
        KDBXParser::wipeInnerHeader(inner);
        inner.unknownInnerHeaderFields.clear();
    }
    const std::size_t offset = reader.offset();
    ByteView xml = payload;
    xml = xml.subspan(offset);
    bool takePayload = true;
    if (compressed && !inflated) {
        try {
            out.xml = KDBXCrypto::gzipDecompress(xml);
            takePayload = false;
        } catch (const CryptoError&) {
            if (!KDBXParser::looksLikeXML(xml)) throw;
        }
    }
    if (takePayload) {
        // The document is the payload's tail: shift it down in place rather than copy it.
        const std::size_t length = payload.size() - offset;
        if (offset > 0) {
            std::memmove(payload.data(), payload.data() + offset, length);
            secureZero(payload.data() + length, offset);
            payload.resize(length);
        }
        out.xml = std::move(payload);
        payload.clear();
    }
    out.header.innerStreamID = inner.innerStreamID;
    out.header.innerStreamKey = std::move(inner.innerStreamKey);
    out.header.innerHeaderBinaryFields = std::move(inner.innerHeaderBinaryFields);
    out.header.unknownInnerHeaderFields = std::move(inner.unknownInnerHeaderFields);
}

}  // namespace

SecureBytes KDBXCrypto::blockHMACKey(std::uint64_t index, ByteView hmacKey) {
    SecureBytes buffer(8);
    KDBXParser::storeUInt64(buffer.data(), index);
    buffer.insert(buffer.end(), hmacKey.begin(), hmacKey.end());
    return crypto::sha512<SecureBytes>(buffer);
}

Bytes KDBXParser::readHMACBlockStream(ByteReader& reader, ByteView hmacKey) {
    Bytes output;
    // The blocks cannot hold more than what is left of the file.
    output.reserve(reader.remaining());
    for (std::uint64_t index = 0;; ++index) {
        if (reader.remaining() < 32) throw ParseError(ParseErrorCode::truncatedFile);
        ByteView storedMAC = reader.readView(32);
        ByteView lengthBytes = reader.readView(4);
        const std::uint32_t length = loadUInt32(lengthBytes.data());
        if (length >= 0x80000000U) throw ParseError(ParseErrorCode::truncatedFile);
        ByteView data = reader.readView(length);
        std::uint8_t indexBytes[8];
        storeUInt64(indexBytes, index);
        const SecureBytes blockKey = KDBXCrypto::blockHMACKey(index, hmacKey);
        crypto::Hmac mac(crypto::HashKind::sha256, blockKey);
        mac.update(ByteView(indexBytes, 8)).update(lengthBytes).update(data);
        if (!constantTimeEquals(mac.finish(), storedMAC)) throw ParseError(ParseErrorCode::invalidBlockHMAC);
        if (length == 0) return output;
        output.insert(output.end(), data.begin(), data.end());
    }
}

KDBXParser::InnerHeader KDBXParser::readInnerHeader(ByteReader& reader) {
    InnerHeader inner;
    try {
        readFieldList(reader, FieldLengthSize::fourBytes, false, [&](std::uint8_t id, std::uint32_t length) {
            switch (static_cast<InnerHeaderField>(id)) {
                case InnerHeaderField::innerRandomStreamID: inner.innerStreamID = reader.readUInt32Field(length); break;
                case InnerHeaderField::innerRandomStreamKey: {
                    ByteView key = reader.readView(length);
                    inner.innerStreamKey.assign(key.begin(), key.end());
                    break;
                }
                case InnerHeaderField::binary: inner.innerHeaderBinaryFields.push_back(reader.readBytes(length)); break;
                default: inner.unknownInnerHeaderFields.push_back({id, reader.readBytes(length)}); break;
            }
        });
    } catch (...) {
        wipeInnerHeader(inner);
        throw;
    }
    return inner;
}

void KDBXParser::wipeInnerHeader(InnerHeader& header) noexcept {
    for (Bytes& binary : header.innerHeaderBinaryFields) wipe(binary);
    for (UnknownHeaderField& field : header.unknownInnerHeaderFields) wipe(field.data);
    wipe(header.innerStreamKey);
}

bool KDBXParser::looksLikeXML(ByteView bytes) noexcept {
    auto startsWith = [](ByteView b, std::string_view prefix) {
        const ByteView p = view(prefix);
        return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
    };
    if (startsWith(bytes, "\xEF\xBB\xBF")) bytes = bytes.subspan(3);
    return startsWith(bytes, "<?xml") || startsWith(bytes, "<KeePassFile");
}

KDBXParser::DecryptedKDBX4 KDBXParser::decryptKDBX4(ByteView file, ByteView compositeKey,
                                                    const KDFExecutionPolicy& policy) {
    ByteReader reader(file);
    const FileVersion version = readSignatureAndVersion(reader);
    if (version.kind() != FileVersion::Kind::kdbx4) throw ParseError::unsupportedVersion(3);

    DecryptedKDBX4 out;
    out.header = readOuterHeader(reader);
    Header& header = out.header;
    header.formatVersion = version;
    header.headerData.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(reader.offset()));
    ByteView storedHash = reader.readView(32);
    ByteView storedHMAC = reader.readView(32);
    checkHeaderHash(header.headerData, storedHash);

    // The keys live only in this scope; SecureBytes zeroes them on every way out.
    const SecureBytes transformedKey = KDBXCrypto::deriveKey(compositeKey, header.kdfParameters, policy);
    const DerivedKeys keys = deriveKeys(header.masterSeed, transformedKey);
    checkHeaderHMAC(header.headerData, storedHMAC, keys.hmacKey);
    const Bytes encrypted = readHMACBlockStream(reader, keys.hmacKey);
    out.payload = decryptPayload(encrypted, header, keys.cipherKey);
    return out;
}

void KDBXParser::checkInnerStreamID(std::uint32_t stream) {
    if (stream != 0 && stream != 2 && stream != 3) throw ParseError::unsupportedProtectedFieldStream(stream);
}

KDBXParser::DecryptedPayload KDBXParser::splitKDBX4(DecryptedKDBX4&& decrypted) {
    DecryptedPayload out;
    out.header = std::move(decrypted.header);
    Bytes& payload = decrypted.payload;
    try {
        splitPayload(payload, out);
    } catch (...) {
        wipe(payload);
        throw;
    }
    wipe(payload);
    checkInnerStreamID(out.header.innerStreamID);
    return out;
}

KDBXParser::DecryptedPayload KDBXParser::readKDBX4Payload(ByteView file, ByteView compositeKey,
                                                          const KDFExecutionPolicy& policy) {
    return splitKDBX4(decryptKDBX4(file, compositeKey, policy));
}

}  // namespace tessaly
