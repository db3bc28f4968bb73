/*
 * Checks the KDBX 3.1 reader from the outside in: whole payloads, the hashed block stream inside
 * them and the unencrypted header. Most payload tests describe a file in a Kdbx31Layout, have it
 * built under one fixed key and read it back, while the block and header tests assemble or damage
 * bytes by hand. Errors are compared as text: outcome runs a call and returns the description of
 * what it threw, and parseCase produces the expected description.
 */
#include <gtest/gtest.h>

#include <functional>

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

const SecureBytes legacyKey = passwordKey("legacy");
const Bytes legacyXml = toBytes("<?xml version=\"1.0\"?><KeePassFile><Meta/></KeePassFile>");

std::string parseCase(const ParseError& e) { return described(e); }

// The change runs on the layout before the file is built, so keys, hashes and block framing match
// the changed values and the file stays consistent in itself.
Bytes fileWith(const std::function<void(Kdbx31Layout&)>& change) {
    Kdbx31Layout layout;
    layout.xml = legacyXml;
    change(layout);
    return buildKdbx31(layout, legacyKey);
}

TEST(KDBX3Payload, ReadsBothCiphersAndCompression) {
    for (bool twofish : {false, true}) {
        // Flag 2 names no known compression: the XML is stored plain and must be read as such,
        // while the header still reports the 2.
        for (std::uint32_t flags : {0u, 1u, 2u}) {
            SCOPED_TRACE(flags);
            const Bytes file = fileWith([&](Kdbx31Layout& s) {
                if (twofish) s.cipherID = idBytes(KDBXIdentifiers::twofish);
                s.compressionFlags = flags;
                // The layout holds the XML bytes as they are to be stored, so the case has to
                // compress them itself.
                if (flags == 1) s.xml = KDBXCrypto::gzipCompress(legacyXml);
                // Uncompressed, the 55 bytes of XML make four blocks of 16, 16, 16 and 7 bytes, so
                // joining blocks is tested too.
                s.blockSize = 16;
            });
            const auto payload = KDBXParser::readKDBX3Payload(file, legacyKey);
            EXPECT_EQ(payload.xml, legacyXml);
            EXPECT_EQ(payload.header.compressionFlags, flags);
            // The stream id, its key, the master seed and the rounds aren't set by the case, so
            // these are the values the layout starts with.
            EXPECT_EQ(payload.header.innerStreamID, 2u);
            EXPECT_EQ(Bytes(payload.header.innerStreamKey.begin(), payload.header.innerStreamKey.end()), Bytes(32, 0x87));
            EXPECT_EQ(payload.header.masterSeed, Bytes(32, 0x21));
            // The header can be read without any key, and both routes must agree on its exact
            // bytes. The payload starts right where they end.
            const auto legacy = KDBXParser::readLegacyHeader(file);
            EXPECT_EQ(payload.header.headerData, legacy.headerData);
            EXPECT_EQ(legacy.payloadOffset, legacy.headerData.size());
            EXPECT_EQ(legacy.transformRounds, 10u);
        }
    }
}

TEST(KDBX3Payload, RefusalsBeforeAndAfterTheKey) {
    const std::string streamOne = parseCase(ParseError::unsupportedProtectedFieldStream(1));
    const std::string chacha = described(CryptoError::unsupportedCipher("d6038a2b8b6f4cb5a524339a31dbb59a"));
    const std::string none = described(CryptoError::unsupportedCipher(""));
    struct Case {
        const char* name;
        std::function<void(Kdbx31Layout&)> change;
        std::string outcome;
    } cases[] = {
        // Refused before any key derivation: a huge round count would otherwise take minutes.
        {"stream 1", [](Kdbx31Layout& s) { s.innerStreamID = 1;
             s.rounds = 100000000; }, streamOne},
        {"rounds 0", [](Kdbx31Layout& s) { s.rounds = 0; }, parseCase(ParseError::kdfParameterOutOfRange("rounds 0 not in 1...100000000"))},
        {"rounds over", [](Kdbx31Layout& s) { s.rounds = 100000001; },
         parseCase(ParseError::kdfParameterOutOfRange("rounds 100000001 not in 1...100000000"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kdbx31Layout layout;
        layout.xml = legacyXml;
        c.change(layout);
        // Built with valid rounds; the header then gets the case's values.
        const std::uint64_t rounds = layout.rounds;
        // Building a file derives its key with the layout's rounds, so the extreme count is put
        // aside and only patched into the finished header.
        layout.rounds = 10;
        Bytes file = buildKdbx31(layout, legacyKey);
        const Bytes roundsField{6, 8, 0};  // id 6, length 8
        // A field is one id byte, a two-byte little-endian length and the value, so the value
        // starts three bytes after the match. For 100000001 the bytes written there are 01 E1 F5
        // 05 and four zeros.
        const auto at = std::search(file.begin(), file.end(), roundsField.begin(), roundsField.end());
        ASSERT_NE(at, file.end());
        const Bytes roundsBytes = le64(rounds);
        std::copy(roundsBytes.begin(), roundsBytes.end(), at + 3);
        EXPECT_EQ(outcome([&] { KDBXParser::readKDBX3Payload(file, legacyKey); }), c.outcome);
    }
    // ChaCha20 is accepted in KDBX 4 files but refused here. An absent cipher id is refused in the
    // same way, with an empty name in the message.
    EXPECT_EQ(outcome([&] {
                  KDBXParser::readKDBX3Payload(fileWith([](Kdbx31Layout& s) { s.cipherID = idBytes(KDBXIdentifiers::chacha20); }), legacyKey);
              }),
              chacha);
    EXPECT_EQ(outcome([&] { KDBXParser::readKDBX3Payload(fileWith([](Kdbx31Layout& s) { s.cipherID.clear(); }), legacyKey); }), none);
    // The file is sound and only the key is wrong, which shows in the decrypted start bytes not
    // matching those in the header.
    EXPECT_EQ(outcome([&] { KDBXParser::readKDBX3Payload(fileWith([](Kdbx31Layout&) {}), passwordKey("nope")); }),
              parseCase(ParseError(ParseErrorCode::invalidStreamStartBytes)));
}

// With no start bytes in the header there is nothing to compare first, so the right key must still
// work and a wrong one has to fail further on. Decryption then yields noise, so any of three
// errors is accepted, but not success.
TEST(KDBX3Payload, WithoutStreamStartBytesTheBlockHashesCatchAWrongKey) {
    const Bytes file = fileWith([](Kdbx31Layout& s) { s.writeStreamStart = false; });
    EXPECT_TRUE(KDBXParser::readLegacyHeader(file).streamStartBytes.empty());
    EXPECT_EQ(KDBXParser::readKDBX3Payload(file, legacyKey).xml, legacyXml);
    const std::string wrong = outcome([&] { KDBXParser::readKDBX3Payload(file, passwordKey("nope")); });
    EXPECT_TRUE(wrong == parseCase(ParseError(ParseErrorCode::invalidStreamStartBytes)) ||
                wrong == parseCase(ParseError(ParseErrorCode::invalidLegacyBlockHash)) ||
                wrong == parseCase(ParseError(ParseErrorCode::truncatedFile)))
        << wrong;
}

TEST(HashedBlockStream, OrderHashesAndEnd) {
    // A block is a 4-byte index, a 32-byte hash, a 4-byte size and the data. The 55 bytes become
    // blocks of 20, 20 and 15, followed by an empty end block, 215 bytes in all.
    const Bytes good = hashedBlocks(legacyXml, 20);
    EXPECT_EQ(KDBXParser::readHashedBlockStream(good), legacyXml);
    Bytes trailing = good;
    // Reading stops at the end block, so bytes after it are ignored.
    trailing.insert(trailing.end(), {9, 9, 9});
    EXPECT_EQ(KDBXParser::readHashedBlockStream(trailing), legacyXml);

    Bytes skipped = good;  // blocks numbered 0, 2
    // The first block takes 40 + 20 bytes, so offset 60 is the index of the second one. A gap in
    // the numbering counts as a hash error.
    skipped[40 + 20] = 2;
    Bytes badHash = good;
    badHash[4] ^= 1;
    Bytes badFinal = good;
    // The last four bytes are the end block's size, so the fifth from the end is the last byte of
    // its hash.
    badFinal[badFinal.size() - 5] = 1;
    Bytes negative = hashedBlocks(legacyXml, 1000);
    // One block holds everything here, with its size in bytes 36 to 39. Setting the top byte turns
    // 55 into 0x80000037, negative as a signed number and far beyond the data.
    negative[39] = 0x80;
    for (const Bytes& b : {skipped, badHash, badFinal}) {
        EXPECT_EQ(outcome([&] { KDBXParser::readHashedBlockStream(b); }),
                  parseCase(ParseError(ParseErrorCode::invalidLegacyBlockHash)));
    }
    EXPECT_EQ(outcome([&] { KDBXParser::readHashedBlockStream(negative); }), parseCase(ParseError(ParseErrorCode::truncatedFile)));
    EXPECT_EQ(outcome([&] { KDBXParser::readHashedBlockStream(Bytes()); }), parseCase(ParseError(ParseErrorCode::truncatedFile)));
    EXPECT_EQ(outcome([&] { KDBXParser::readHashedBlockStream(ByteView(good).first(good.size() - 1)); }),
              parseCase(ParseError(ParseErrorCode::truncatedFile)));
}

TEST(LegacyHeader, FieldRulesAndTruncation) {
    // Two 4-byte signatures are followed by the minor version 1 and the major version 3, both
    // little-endian.
    Bytes file = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5, 0x01, 0x00, 0x03, 0x00};
    appendLegacyField(file, 1, toBytes("comment"));
    // Values longer than needed are allowed: the first four bytes give the flags, and below the
    // first eight give the rounds, 0x1770 = 6000.
    appendLegacyField(file, 3, Bytes{1, 0, 0, 0, 9, 9});
    appendLegacyField(file, 6, Bytes{0x70, 0x17, 0, 0, 0, 0, 0, 0, 1});
    appendLegacyField(file, 200, Bytes{1});
    // When a field occurs twice the later one wins, and the unknown id 200 above is skipped.
    appendLegacyField(file, 4, Bytes{1});
    appendLegacyField(file, 4, Bytes{2});
    appendLegacyField(file, 0, Bytes{0x0D, 0x0A});
    const auto header = KDBXParser::readLegacyHeader(file);
    EXPECT_EQ(header.compressionFlags, 1u);
    EXPECT_EQ(header.transformRounds, 6000u);
    EXPECT_EQ(header.masterSeed, Bytes{2});
    EXPECT_EQ(header.payloadOffset, file.size());
    // Nothing follows the end field, so every shorter prefix is an incomplete header, cuts inside
    // the signature included.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        const std::string result = outcome([&] { KDBXParser::readLegacyHeader(ByteView(file).first(cut)); });
        EXPECT_EQ(result, parseCase(ParseError(ParseErrorCode::truncatedFile))) << cut;
    }
    Bytes shortRounds(file.begin(), file.begin() + 12);
    // Values that are too short are errors, unlike longer ones: seven bytes can't hold the rounds,
    // nor three the stream id.
    appendLegacyField(shortRounds, 6, Bytes(7, 1));
    appendLegacyField(shortRounds, 0, Bytes());
    Bytes shortStream(file.begin(), file.begin() + 12);
    appendLegacyField(shortStream, 10, Bytes(3, 1));
    appendLegacyField(shortStream, 0, Bytes());
    for (const Bytes& b : {shortRounds, shortStream}) {
        EXPECT_EQ(outcome([&] { KDBXParser::readLegacyHeader(b); }), parseCase(ParseError(ParseErrorCode::truncatedFile)));
    }
    Bytes v4 = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5, 0x00, 0x00, 0x04, 0x00};
    EXPECT_EQ(outcome([&] { KDBXParser::readLegacyHeader(v4); }), parseCase(ParseError::unsupportedVersion(4)));
}

TEST(KDBX3Payload, TruncatedAtEveryOffset) {
    const Bytes file = fileWith([](Kdbx31Layout& s) { s.blockSize = 16; });
    // The key is right throughout, so only the cut can cause the failure. Which error appears
    // depends on where it falls, and a successful read matches none of those accepted.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        const std::string result = outcome([&] { KDBXParser::readKDBX3Payload(ByteView(file).first(cut), legacyKey); });
        EXPECT_TRUE(result == parseCase(ParseError(ParseErrorCode::truncatedFile)) ||
                    result == parseCase(ParseError(ParseErrorCode::invalidStreamStartBytes)) ||
                    result == parseCase(ParseError(ParseErrorCode::invalidLegacyBlockHash)) ||
                    result.find("Unsupported cipher") != std::string::npos ||
                    result.find("KDF parameter out of range") != std::string::npos ||
                    result == described(CryptoError(CryptoErrorCode::invalidKey)))
            << cut << " " << result;
    }
}

}  // namespace
}  // namespace tessaly
