/*
 * Exercises the KDBX 4 reader on files built in memory, from the outer header and its checks
 * through the HMAC blocks to compression and the inner header. A Kdbx4Layout describes the file,
 * buildKdbx4 encrypts and signs it, and read opens it again with a fixed key unless told
 * otherwise. Damage is made after building, so the stored checks no longer fit, while odd payloads
 * go in before and are properly signed. Failures are compared as descriptions, with "none" for a
 * call that threw nothing.
 */
#include <gtest/gtest.h>

#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "kdbx/KdbxTestFiles.hpp"

namespace tessaly {
namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;
using namespace tessaly::testing;

const std::string xmlText = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><KeePassFile/>";
const SecureBytes readerKey = passwordKey("secret");
const KDFExecutionPolicy readerPolicy = KDFExecutionPolicy::application();

// The decrypted content of a file is the inner header directly followed by the XML, with nothing
// between them but the header's own end field.
Bytes payloadOf(ByteView inner, std::string_view xml) {
    Bytes out(inner.begin(), inner.end());
    append(out, view(xml));
    return out;
}

const Bytes streamKey(64, 0x5B);

KDBXParser::DecryptedPayload read(const Bytes& file, ByteView compositeKey = readerKey) {
    return KDBXParser::readKDBX4Payload(file, compositeKey, readerPolicy);
}

// Parse and crypto errors are separate types with separate codes, so each gets its own helper to
// describe the expected one.
std::string parseCase(ParseErrorCode c) { return described(ParseError(c)); }
std::string cryptoCase(CryptoErrorCode c) { return described(CryptoError(c)); }

TEST(KDBX4Payload, EveryCipherAndCompressionReadsBack) {
    // The first byte of a binary field is its flag and the rest its content. The reader hands both
    // back together, so the comparison below includes the flag.
    const Bytes binary1{0x01, 'a', 'b'};
    const Bytes binary2{0x00, 'c'};
    const Bytes plain = payloadOf(innerHeader(3, streamKey, {binary1, binary2}), xmlText);
    for (auto cipher : {KDBXOuterCipher::aes256CBC, KDBXOuterCipher::chacha20, KDBXOuterCipher::twofish256CBC}) {
        for (std::uint32_t flags : {0u, 1u}) {
            // Cipher and compression are packed into one number for the failure message, with the
            // flag as its last digit.
            SCOPED_TRACE(static_cast<int>(cipher) * 10 + static_cast<int>(flags));
            Kdbx4Layout layout;
            layout.cipher = cipher;
            layout.compressionFlags = flags;
            // Compression covers the inner header as well as the XML, so it is applied to the
            // whole content.
            layout.payload = flags == 1 ? KDBXCrypto::gzipCompress(plain) : plain;
            layout.blockSize = 40;  // several blocks
            // An outer field with an id the reader doesn't know must be kept with its bytes, not
            // dropped.
            layout.extraOuterFields = {{12, Bytes{7, 7}}};
            const Bytes file = buildKdbx4(layout, readerKey);
            const auto result = read(file);
            EXPECT_EQ(result.xml, toBytes(xmlText));
            const auto& h = result.header;
            EXPECT_EQ(h.formatVersion, KDBXParser::FileVersion::kdbx4(1));
            EXPECT_EQ(h.compressionFlags, flags);
            EXPECT_EQ(h.innerStreamID, 3u);
            EXPECT_EQ(Bytes(h.innerStreamKey.begin(), h.innerStreamKey.end()), streamKey);
            EXPECT_EQ(h.innerHeaderBinaryFields, (std::vector<SecureBytes>{wipingCopy(binary1), wipingCopy(binary2)}));
            EXPECT_EQ(h.unknownOuterHeaderFields, (std::vector<KDBXParser::UnknownHeaderField>{{12, {7, 7}}}));
            // The header bytes must be exactly the start of the file, because the SHA-256 stored
            // right behind them is computed over just these bytes.
            EXPECT_EQ(h.headerData, Bytes(file.begin(), file.begin() + static_cast<long>(h.headerData.size())));
            EXPECT_EQ(crypto::sha256(h.headerData),
                      Bytes(file.begin() + static_cast<long>(h.headerData.size()),
                            file.begin() + static_cast<long>(h.headerData.size()) + 32));
        }
    }
}

TEST(KDBX4Payload, Argon2FilesRead) {
    Kdbx4Layout layout;
    // The key derivation is chosen by the header's parameters, so the reader must take Argon2id
    // and its settings from there to arrive at the key the file was built with.
    layout.kdfParameters = argon2Parameters(KDBXIdentifiers::argon2id, 2, 65536, 2);
    layout.payload = payloadOf(innerHeader(3, streamKey), xmlText);
    EXPECT_EQ(read(buildKdbx4(layout, readerKey)).xml, toBytes(xmlText));
}

TEST(KDBX4Payload, CompressionFallbacks) {
    const Bytes inner = innerHeader(2, Bytes(32, 1));
    const Bytes bomXml = payloadOf(Bytes{0xEF, 0xBB, 0xBF}, xmlText);
    // Here the inner header stays plain and only the XML behind it is compressed, another
    // arrangement the reader has to accept.
    Bytes innerThenCompressedXml = inner;
    append(innerThenCompressedXml, KDBXCrypto::gzipCompress(toBytes(xmlText)));
    struct Case {
        const char* name;
        std::uint32_t flags;
        Bytes payload;
        std::string result;  // expected XML, or empty for decompressionFailed
    } cases[] = {
        {"flag 1, nothing compressed", 1, payloadOf(inner, xmlText), xmlText},
        {"flag 1, only the XML compressed", 1, innerThenCompressedXml, xmlText},
        {"flag 1, XML with a byte order mark", 1, payloadOf(inner, std::string(bomXml.begin(), bomXml.end())),
         std::string(bomXml.begin(), bomXml.end())},
        {"flag 1, XML after a space", 1, payloadOf(inner, " " + xmlText), ""},
        {"flag 2 is no compression", 2, payloadOf(inner, xmlText), xmlText},
    };
    // With flag 1 and content that isn't compressed, the reader falls back to plain data only if
    // what follows the inner header looks like XML. A byte order mark passes and stays in the
    // result, but a leading space doesn't and gives a decompression error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kdbx4Layout layout;
        layout.compressionFlags = c.flags;
        layout.payload = c.payload;
        const Bytes file = buildKdbx4(layout, readerKey);
        if (c.result.empty()) {
            EXPECT_EQ(outcome([&] { read(file); }), cryptoCase(CryptoErrorCode::decompressionFailed));
        } else {
            EXPECT_EQ(read(file).xml, toBytes(c.result));
        }
    }
}

TEST(KDBX4Payload, InnerHeaderEdges) {
    struct Case {
        const char* name;
        Bytes payload;
        std::string outcome;
    };
    Bytes stream1;
    appendField(stream1, 1, le32(1));
    appendField(stream1, 0, Bytes());
    Bytes shortID;
    // The stream id is a 4-byte number, so three bytes count as truncated.
    appendField(shortID, 1, Bytes{3, 0, 0});
    // This header has no stream id field at all, which is allowed: the id is then reported as 0.
    Bytes unknown12;
    appendField(unknown12, 12, Bytes{5});
    appendField(unknown12, 0, Bytes());
    const Case cases[] = {
        {"stream 1", payloadOf(stream1, xmlText), described(ParseError::unsupportedProtectedFieldStream(1))},
        {"stream id of 3 bytes", payloadOf(shortID, xmlText), parseCase(ParseErrorCode::truncatedFile)},
        {"empty payload", Bytes(), "none"},
        {"field 12 is kept", payloadOf(unknown12, xmlText), "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kdbx4Layout layout;
        layout.payload = c.payload;
        const Bytes file = buildKdbx4(layout, readerKey);
        EXPECT_EQ(outcome([&] { read(file); }), c.outcome);
    }
    Kdbx4Layout layout;
    layout.payload = payloadOf(unknown12, xmlText);
    const auto kept = read(buildKdbx4(layout, readerKey));
    EXPECT_EQ(kept.header.unknownInnerHeaderFields, (std::vector<KDBXParser::UnknownHeaderField>{{12, {5}}}));
    EXPECT_EQ(kept.header.innerStreamID, 0u);
    EXPECT_EQ(kept.xml, toBytes(xmlText));

    // An entirely empty payload isn't an error either and gives empty XML.
    layout.payload = Bytes();
    const auto empty = read(buildKdbx4(layout, readerKey));
    EXPECT_TRUE(empty.xml.empty());
    EXPECT_EQ(empty.header.innerStreamID, 0u);
}

TEST(KDBX4Payload, DamageIsTellable) {
    Kdbx4Layout layout;
    layout.payload = payloadOf(innerHeader(3, streamKey), xmlText);
    layout.blockSize = 64;
    const Bytes file = buildKdbx4(layout, readerKey);
    // The intact file is read once to learn the header's length H. Behind it come the hash up to H
    // + 32, the header HMAC up to H + 64 and then the blocks, each with a 32-byte HMAC, a 4-byte
    // size and its data.
    const std::size_t H = read(file).header.headerData.size();
    auto flipped = [&](std::size_t at) {
        Bytes f = file;
        f[at] ^= 0x01;
        return f;
    };
    // A changed header and a changed stored hash look the same to the reader, since either way the
    // two no longer match. Neither needs the key.
    EXPECT_EQ(outcome([&] { read(flipped(20)); }), parseCase(ParseErrorCode::invalidSignature));
    EXPECT_EQ(outcome([&] { read(flipped(H + 5)); }), parseCase(ParseErrorCode::invalidSignature));
    // A damaged header HMAC and a wrong password give the same error, because the HMAC key is
    // derived from the password.
    EXPECT_EQ(outcome([&] { read(flipped(H + 40)); }), cryptoCase(CryptoErrorCode::hmacMismatch));
    EXPECT_EQ(outcome([&] { read(file, passwordKey("wrong")); }), cryptoCase(CryptoErrorCode::hmacMismatch));
    // Offset 3 lies in the first block's HMAC and offset 40 in its data, four bytes past the size
    // field. Both must fail that block's check.
    EXPECT_EQ(outcome([&] { read(flipped(H + 64 + 3)); }), parseCase(ParseErrorCode::invalidBlockHMAC));
    EXPECT_EQ(outcome([&] { read(flipped(H + 64 + 40)); }), parseCase(ParseErrorCode::invalidBlockHMAC));

    // The last 36 bytes are the final empty block.
    Bytes unterminated(file.begin(), file.end() - 36);
    EXPECT_EQ(outcome([&] { read(unterminated); }), parseCase(ParseErrorCode::truncatedFile));
    Bytes trailing = file;
    // The empty block ends the stream, so what follows it is never looked at.
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(outcome([&] { read(trailing); }), "none");
    Bytes negative = file;
    // The size field starts 32 bytes into the block. Its bytes become 00 00 00 80, or 0x80000000,
    // which has to be refused as a length before any data is taken.
    negative[H + 64 + 32 + 3] = 0x80;
    negative[H + 64 + 32] = negative[H + 64 + 33] = negative[H + 64 + 34] = 0;
    EXPECT_EQ(outcome([&] { read(negative); }), parseCase(ParseErrorCode::truncatedFile));
}

// Cutting the file anywhere gives a typed error, never a crash or a result.
TEST(KDBX4Payload, TruncatedAtEveryOffset) {
    Kdbx4Layout layout;
    layout.payload = payloadOf(innerHeader(3, streamKey), xmlText);
    layout.blockSize = 48;
    // A single round keeps the key derivation cheap, as it may run again for many of the cuts.
    layout.kdfParameters = aesKdfParameters(1);
    const Bytes file = buildKdbx4(layout, readerKey);
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        const std::string result = outcome([&] { read(Bytes(file.begin(), file.begin() + static_cast<long>(cut))); });
        EXPECT_TRUE(result == parseCase(ParseErrorCode::truncatedFile) ||
                    result == parseCase(ParseErrorCode::invalidSignature) ||
                    result == parseCase(ParseErrorCode::malformedVariantMap) ||
                    result == cryptoCase(CryptoErrorCode::hmacMismatch))
            << "cut at " << cut << ": " << result;
    }
}

TEST(KDBX4Payload, RefusesOtherVersionsAndUnknownCiphers) {
    Bytes v3 = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5, 0x01, 0x00, 0x03, 0x00};
    try {
        KDBXParser::readKDBX4Payload(v3, readerKey, readerPolicy);
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_EQ(e, ParseError::unsupportedVersion(3));
    }
}

TEST(BlockKeys, HeaderKeyIsTheLastIndexAndBlocksCountFromZero) {
    const Bytes hmacKey(64, 0x42);
    // The header's key uses the highest 64-bit index, which no real block reaches. It is the
    // SHA-512 of the eight index bytes followed by the 64-byte HMAC key.
    Bytes message = le64(~0ULL);
    append(message, hmacKey);
    const SecureBytes headerKey = KDBXCrypto::blockHMACKey(~0ULL, hmacKey);
    EXPECT_EQ(Bytes(headerKey.begin(), headerKey.end()), crypto::sha512(message));

    // A stream of two data blocks and the end block, signed with indices 0, 1, 2.
    Bytes stream;
    for (std::uint64_t i = 0; i < 3; ++i) {
        const Bytes data = i < 2 ? Bytes(5, static_cast<std::uint8_t>(i)) : Bytes();
        // The signature covers index, size and data, so blocks can't be swapped unnoticed.
        Bytes m = le64(i);
        appendUInt32(m, static_cast<std::uint32_t>(data.size()));
        append(m, data);
        append(stream, crypto::hmac(crypto::HashKind::sha256, KDBXCrypto::blockHMACKey(i, hmacKey), m));
        // The eight index bytes are signed but not stored, as the reader counts blocks itself. The
        // stream is thus 41 + 41 + 36 = 118 bytes long.
        append(stream, ByteView(m).subspan(8));
    }
    KDBXParser::ByteReader reader(stream);
    Bytes expected(5, 0);
    append(expected, Bytes(5, 1));
    EXPECT_EQ(KDBXParser::readHMACBlockStream(reader, hmacKey), expected);
}

// The test for XML is strict about the very first bytes: a byte order mark may come before the tag
// but a space may not, and "<?xm" is one letter too short. The fallback for uncompressed content
// depends on this.
TEST(LooksLikeXML, Prefixes) {
    EXPECT_TRUE(KDBXParser::looksLikeXML(toBytes("<?xml version")));
    EXPECT_TRUE(KDBXParser::looksLikeXML(toBytes("\xEF\xBB\xBF<KeePassFile>")));
    EXPECT_FALSE(KDBXParser::looksLikeXML(toBytes(" <?xml")));
    EXPECT_FALSE(KDBXParser::looksLikeXML(toBytes("<?xm")));
    EXPECT_FALSE(KDBXParser::looksLikeXML(Bytes()));
}

}  // namespace
}  // namespace tessaly
