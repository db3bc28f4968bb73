#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

namespace tessaly {

namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;

enum class LegacyHeaderField : std::uint8_t {
    endOfHeader = 0,
    cipherID = 2,
    compressionFlags = 3,
    masterSeed = 4,
    transformSeed = 5,
    transformRounds = 6,
    encryptionIV = 7,
    protectedStreamKey = 8,
    streamStartBytes = 9,
    innerRandomStreamID = 10,
};

Bytes decryptLegacy(ByteView encrypted, const KDBXParser::LegacyHeader& header, KDBXOuterCipher cipher,
                    ByteView compositeKey) {
    try {
        const SecureBytes masterKey = KDBXParser::deriveLegacyMasterKey(compositeKey, header);
        if (cipher == KDBXOuterCipher::twofish256CBC) {
            try {
                return TwofishCBC::decrypt(encrypted, masterKey, header.encryptionIV);
            } catch (const TwofishError&) {
                throw CryptoError(CryptoErrorCode::decryptionFailed);
            }
        }
        return KDBXCrypto::decryptAES256CBC(encrypted, masterKey, header.encryptionIV);
    } catch (const CryptoError& error) {
        // A failed decryption here almost always means a wrong key.
        if (error.code() == CryptoErrorCode::decryptionFailed) {
            throw ParseError(ParseErrorCode::invalidStreamStartBytes);
        }
        throw;
    }
}

}  // namespace

KDBXParser::LegacyHeader KDBXParser::readLegacyHeader(ByteView file) {
    ByteReader reader(file);
    if (readSignatureAndVersion(reader).kind() == FileVersion::Kind::kdbx4) throw ParseError::unsupportedVersion(4);
    LegacyHeader header;
    readFieldList(reader, FieldLengthSize::twoBytes, true, [&](std::uint8_t id, std::uint32_t length) {
        switch (static_cast<LegacyHeaderField>(id)) {
            case LegacyHeaderField::compressionFlags: header.compressionFlags = reader.readUInt32Field(length); break;
            case LegacyHeaderField::innerRandomStreamID:
                header.innerRandomStreamID = reader.readUInt32Field(length);
                break;
            case LegacyHeaderField::transformRounds: {
                ByteView field = reader.readView(length);
                if (field.size() < 8) throw ParseError(ParseErrorCode::truncatedFile);
                header.transformRounds = loadUInt64(field.data());
                break;
            }
            case LegacyHeaderField::cipherID: header.cipherID = reader.readBytes(length); break;
            case LegacyHeaderField::masterSeed: header.masterSeed = reader.readBytes(length); break;
            case LegacyHeaderField::transformSeed: header.transformSeed = reader.readBytes(length); break;
            case LegacyHeaderField::encryptionIV: header.encryptionIV = reader.readBytes(length); break;
            case LegacyHeaderField::protectedStreamKey: {
                ByteView key = reader.readView(length);
                header.protectedStreamKey.assign(key.begin(), key.end());
                break;
            }
            case LegacyHeaderField::streamStartBytes: header.streamStartBytes = reader.readBytes(length); break;
            default: reader.skip(length); break;
        }
    });
    header.payloadOffset = reader.offset();
    header.headerData.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header.payloadOffset));
    return header;
}

SecureBytes KDBXParser::deriveLegacyMasterKey(ByteView compositeKey, const LegacyHeader& header) {
    const std::uint64_t rounds = header.transformRounds;
    if (rounds == 0 || rounds > 100000000) {
        throw ParseError::kdfParameterOutOfRange("rounds " + std::to_string(rounds) + " not in 1...100000000");
    }
    const SecureBytes transformed = KDBXCrypto::aesKDF(compositeKey, header.transformSeed, rounds);
    SecureBytes buffer(header.masterSeed.begin(), header.masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    return crypto::sha256<SecureBytes>(buffer);
}

Bytes KDBXParser::readHashedBlockStream(ByteView bytes) {
    ByteReader reader(bytes);
    // The blocks cannot hold more than the stream itself, so the output never moves and no
    // copy of the document is released unwiped; a stream that fails is wiped before it goes.
    Bytes result;
    result.reserve(bytes.size());
    WipeGuard guard(result);
    for (std::uint32_t expected = 0;; ++expected) {
        if (reader.atEnd()) throw ParseError(ParseErrorCode::truncatedFile);
        if (reader.readUInt32() != expected) throw ParseError(ParseErrorCode::invalidLegacyBlockHash);
        ByteView hash = reader.readView(32);
        const auto length = static_cast<std::int32_t>(reader.readUInt32());
        if (length < 0) throw ParseError(ParseErrorCode::truncatedFile);
        if (length == 0) {
            static const std::uint8_t zeros[32] = {};
            if (!constantTimeEquals(hash, ByteView(zeros, 32))) throw ParseError(ParseErrorCode::invalidLegacyBlockHash);
            guard.keep();
            return result;
        }
        ByteView data = reader.readView(length);
        if (!constantTimeEquals(crypto::sha256(data), hash)) throw ParseError(ParseErrorCode::invalidLegacyBlockHash);
        result.insert(result.end(), data.begin(), data.end());
    }
}

KDBXParser::DecryptedPayload KDBXParser::readKDBX3Payload(ByteView file, ByteView compositeKey) {
    LegacyHeader legacy = readLegacyHeader(file);
    const std::uint32_t stream = legacy.innerRandomStreamID;
    if (stream != 0 && stream != 2 && stream != 3) throw ParseError::unsupportedProtectedFieldStream(stream);
    const auto cipher = outerCipherFromID(legacy.cipherID);
    if (!cipher || *cipher == KDBXOuterCipher::chacha20) {
        throw CryptoError::unsupportedCipher(lowercaseHex(legacy.cipherID));
    }

    Bytes decrypted = decryptLegacy(file.subspan(legacy.payloadOffset), legacy, *cipher, compositeKey);
    DecryptedPayload out;
    try {
        const ByteView plain = decrypted;
        const std::size_t startLength = legacy.streamStartBytes.size();
        if (plain.size() < startLength ||
            !constantTimeEquals(plain.first(startLength), legacy.streamStartBytes)) {
            throw ParseError(ParseErrorCode::invalidStreamStartBytes);
        }
        out.xml = readHashedBlockStream(plain.subspan(startLength));
        if (legacy.compressionFlags == 1) {
            Bytes inflated = KDBXCrypto::gzipDecompress(out.xml);
            wipe(out.xml);
            out.xml = std::move(inflated);
        }
    } catch (...) {
        wipe(decrypted);
        wipe(out.xml);
        throw;
    }
    wipe(decrypted);

    Header& header = out.header;
    header.formatVersion = FileVersion::kdbx3_1();
    header.cipherID = std::move(legacy.cipherID);
    header.compressionFlags = legacy.compressionFlags;
    header.masterSeed = std::move(legacy.masterSeed);
    header.encryptionIV = std::move(legacy.encryptionIV);
    header.headerData = std::move(legacy.headerData);
    header.innerStreamID = legacy.innerRandomStreamID;
    header.innerStreamKey = std::move(legacy.protectedStreamKey);
    return out;
}

}  // namespace tessaly
