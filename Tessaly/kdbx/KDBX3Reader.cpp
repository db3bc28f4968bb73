#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

#include <cstring>
#include <span>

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

namespace {

// Verifies the hashed blocks that fill `bytes` and moves their data down over the block
// headers, in place: a block's data never lands past where it was read, so nothing is
// overwritten before it is verified. Returns the data's length; the bytes past it are left
// as they were and are the caller's to wipe.
std::size_t joinHashedBlocksInPlace(std::span<std::uint8_t> bytes) {
    KDBXParser::ByteReader reader(bytes);
    std::size_t joined = 0;
    for (std::uint32_t expected = 0;; ++expected) {
        if (reader.atEnd()) throw ParseError(ParseErrorCode::truncatedFile);
        if (reader.readUInt32() != expected) throw ParseError(ParseErrorCode::invalidLegacyBlockHash);
        ByteView hash = reader.readView(32);
        const auto length = static_cast<std::int32_t>(reader.readUInt32());
        if (length < 0) throw ParseError(ParseErrorCode::truncatedFile);
        if (length == 0) {
            static const std::uint8_t zeros[32] = {};
            if (!KDBXParser::constantTimeEquals(hash, ByteView(zeros, 32))) {
                throw ParseError(ParseErrorCode::invalidLegacyBlockHash);
            }
            return joined;
        }
        ByteView data = reader.readView(length);
        if (!KDBXParser::constantTimeEquals(crypto::sha256(data), hash)) {
            throw ParseError(ParseErrorCode::invalidLegacyBlockHash);
        }
        std::memmove(bytes.data() + joined, data.data(), data.size());
        joined += data.size();
    }
}

// Keeps the first `length` bytes, zeroing the rest before they leave the vector's size.
void shrinkWiping(Bytes& bytes, std::size_t length) noexcept {
    secureZero(bytes.data() + length, bytes.size() - length);
    bytes.resize(length);
}

}  // namespace

Bytes KDBXParser::readHashedBlockStream(ByteView bytes) {
    // Joined in a copy of the stream, which the blocks cannot outgrow: the output never
    // moves, and a stream that fails is wiped before it goes.
    Bytes result(bytes.begin(), bytes.end());
    WipeGuard guard(result);
    shrinkWiping(result, joinHashedBlocksInPlace(result));
    guard.keep();
    return result;
}

KDBXParser::DecryptedKDBX3 KDBXParser::decryptKDBX3(ByteView file, ByteView compositeKey) {
    LegacyHeader legacy = readLegacyHeader(file);
    const std::uint32_t stream = legacy.innerRandomStreamID;
    if (stream != 0 && stream != 2 && stream != 3) throw ParseError::unsupportedProtectedFieldStream(stream);
    const auto cipher = outerCipherFromID(legacy.cipherID);
    if (!cipher || *cipher == KDBXOuterCipher::chacha20) {
        throw CryptoError::unsupportedCipher(lowercaseHex(legacy.cipherID));
    }

    DecryptedKDBX3 out;
    out.content = decryptLegacy(file.subspan(legacy.payloadOffset), legacy, *cipher, compositeKey);
    WipeGuard guard(out.content);
    const std::size_t startLength = legacy.streamStartBytes.size();
    if (out.content.size() < startLength ||
        !constantTimeEquals(ByteView(out.content).first(startLength), legacy.streamStartBytes)) {
        throw ParseError(ParseErrorCode::invalidStreamStartBytes);
    }
    // The blocks are joined where they were decrypted, over the start bytes and block
    // headers: the document's bytes are never held twice.
    const auto blocks = std::span<std::uint8_t>(out.content).subspan(startLength);
    const std::size_t length = joinHashedBlocksInPlace(blocks);
    std::memmove(out.content.data(), blocks.data(), length);
    shrinkWiping(out.content, length);
    guard.keep();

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

KDBXParser::DecryptedPayload KDBXParser::splitKDBX3(DecryptedKDBX3&& decrypted) {
    DecryptedPayload out;
    WipeGuard guard(decrypted.content);
    if (decrypted.header.compressionFlags == 1) {
        out.xml = KDBXCrypto::gzipDecompress(decrypted.content);
    } else {
        out.xml = std::move(decrypted.content);
        decrypted.content.clear();
    }
    out.header = std::move(decrypted.header);
    return out;
}

KDBXParser::DecryptedPayload KDBXParser::readKDBX3Payload(ByteView file, ByteView compositeKey) {
    return splitKDBX3(decryptKDBX3(file, compositeKey));
}

}  // namespace tessaly
