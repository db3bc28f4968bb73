/*
 * Checks the KDBX 4 writer against the reader and against fixed bytes. The round-trip tests save a
 * small tree from a source header, read the file back with the same composite key, and compare
 * header fields, XML and unmasked passwords. The later tests call the header, salt, variant map
 * and block stream helpers directly and compare hex or lengths. The composite key opens the file,
 * while the session key opens sealed values in memory, so a tree must be saved with the session
 * key that sealed its passwords.
 */
#include <gtest/gtest.h>

#include "Tessaly/kdbx/ByteReader.hpp"
#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "kdbx/support/InnerStream.hpp"
#include "kdbx/support/WriterFixtures.hpp"
#include "support/Hex.hpp"

using namespace tessaly;
using namespace tessaly::testing;
using KDBXParser::FileVersion;
using KDBXParser::Header;

namespace {

const Bytes kCompositeKey(32, 0x5A);
const SymmetricKey kWriterSessionKey(Bytes(32, 0x22));
const KDFExecutionPolicy kWriterPolicy = KDFExecutionPolicy::application();

// The returned outer group has no name of its own and holds the "Root" group, which holds the
// entry. The attachment refers to binary 0, the first inner header binary field of the header it
// is saved with.
KPGroup treeWithPassword(std::string_view password) {
    auto top = KPGroup::make(Uuid::random(), "Root");
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = "Mail";
    entry.password = EncryptedValue::seal(password, kWriterSessionKey);
    entry.attachments = {{"a.bin", 0, 0}};
    top->entries.push_back(entry);
    KPGroup root;
    root.groups.push_back(top);
    return root;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(KDBXWriter, EveryCipherAndCompressionOpensWithTheSameContent) {
    struct Case {
        KDBXIdentifiers::UUIDBytes cipher;
        KDBXParser::VariantMap kdf;
        std::uint32_t compression;
        std::size_t ivLength;
    };
    const Case cases[] = {
        {KDBXIdentifiers::aes256, aesKDFParameters(), 1, 16},
        {KDBXIdentifiers::chacha20, argon2Parameters(KDBXIdentifiers::argon2d), 0, 12},
        {KDBXIdentifiers::twofish, argon2Parameters(KDBXIdentifiers::argon2id, Bytes(16, 1)), 1, 16},
    };
    for (const auto& c : cases) {
        Header source = existingHeader(c.cipher, c.kdf, c.compression);
        // The source's stream ID is not carried over: 0 goes in here, and the file must read back
        // with stream 3 and a 64-byte key.
        source.innerStreamID = 0;
        // The first byte of a binary field is its flag byte and the rest is content, so the second
        // field is an empty attachment. Comparing the fields whole after reading proves that
        // flags, content and order survive, which matters because attachments refer to binaries by
        // position.
        source.innerHeaderBinaryFields = {SecureBytes{0x01, 'h', 'i'}, SecureBytes{0x00}};
        source.unknownOuterHeaderFields = {{12, SecureBytes{9, 9}}};
        source.unknownInnerHeaderFields = {{7, SecureBytes{1, 2, 3}}};
        const KPGroup tree = treeWithPassword("s3cr\xC3\xABt");
        const Bytes file = KDBXWriter::write(tree, KPMeta{}, kCompositeKey, kWriterSessionKey, source, kWriterPolicy);

        const auto payload = KDBXParser::readKDBX4Payload(file, kCompositeKey, kWriterPolicy);
        const Header& read = payload.header;
        EXPECT_EQ(read.formatVersion, FileVersion::kdbx4(0));
        EXPECT_EQ(read.cipherID, source.cipherID);
        EXPECT_EQ(read.compressionFlags, c.compression);
        EXPECT_EQ(read.encryptionIV.size(), c.ivLength);
        EXPECT_EQ(read.masterSeed.size(), 32u);
        EXPECT_EQ(read.innerStreamID, 3u);
        EXPECT_EQ(read.innerStreamKey.size(), 64u);
        EXPECT_EQ(read.innerHeaderBinaryFields, source.innerHeaderBinaryFields);
        EXPECT_EQ(read.unknownOuterHeaderFields, source.unknownOuterHeaderFields);
        EXPECT_EQ(read.unknownInnerHeaderFields, source.unknownInnerHeaderFields);
        // The salt is the one KDF parameter that must change on a save, though it keeps its
        // length. It is therefore compared by itself and then removed from both maps, so the rest
        // can be compared for equality. The reference points into this copy, so it must not be
        // used after the erase.
        auto kdf = read.kdfParameters;
        const auto& salt = std::get<Bytes>(kdf.at("S"));
        EXPECT_EQ(salt.size(), std::get<Bytes>(c.kdf.at("S")).size());
        EXPECT_NE(salt, std::get<Bytes>(c.kdf.at("S")));
        kdf.erase("S");
        auto expectedKDF = c.kdf;
        expectedKDF.erase("S");
        EXPECT_EQ(kdf, expectedKDF);

        const std::string xml = text(payload.xml);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the byte order mark must come directly before the XML declaration.
        EXPECT_EQ(xml.rfind("\xEF\xBB\xBF<?xml", 0), 0u);
        EXPECT_NE(xml.find("<Key>a.bin</Key><Value Ref=\"0\"/>"), std::string::npos);
        // The inner stream key from the file just read must unmask the password. Comparing the
        // whole list also shows that the entry's password is the one protected value in the
        // document.
        EXPECT_EQ(unmaskedValues(xml, read.innerStreamKey), (std::vector<std::string>{"s3cr\xC3\xABt"}));
    }
}

TEST(KDBXWriter, TwoSavesDifferButBothOpen) {
    const Header source = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters());
    const KPGroup tree = treeWithPassword("pw");
    const Bytes first = KDBXWriter::write(tree, KPMeta{}, kCompositeKey, kWriterSessionKey, source, kWriterPolicy);
    const Bytes second = KDBXWriter::write(tree, KPMeta{}, kCompositeKey, kWriterSessionKey, source, kWriterPolicy);
    // Tree, source header and keys are the same for both saves, so the difference comes from
    // values drawn anew for each save, such as the KDF salt.
    EXPECT_NE(first, second);
    for (const auto* file : {&first, &second}) {
        const auto payload = KDBXParser::readKDBX4Payload(*file, kCompositeKey, kWriterPolicy);
        EXPECT_EQ(unmaskedValues(text(payload.xml), payload.header.innerStreamKey), (std::vector<std::string>{"pw"}));
    }
    // Another composite key of the same length must raise an error rather than return a damaged
    // payload.
    EXPECT_THROW(KDBXParser::readKDBX4Payload(first, Bytes(32, 0), kWriterPolicy), Error);
}

TEST(KDBXWriter, MinorVersionFollowsGroupTagsAndTheSource) {
    KDBXWriter::NewDatabase created{idBytes(KDBXIdentifiers::chacha20), aesKDFParameters(), 3, {}};
    KPGroup tree;
    auto top = KPGroup::make(Uuid::random(), "Root");
    auto child = KPGroup::make(Uuid::random(), "Child");
    top->groups.push_back(child);
    tree.groups.push_back(top);

    // Saves the tree as it is at the time of the call and returns the whole header read back, not
    // just the minor version. The tree is captured by reference and shares the child group through
    // its pointer, so later changes to the child reach the next save.
    const auto minorOf = [&](const KDBXWriter::HeaderSource& source) {
        const Bytes file = KDBXWriter::write(tree, KPMeta{}, kCompositeKey, kWriterSessionKey, source, kWriterPolicy);
        return KDBXParser::readKDBX4Payload(file, kCompositeKey, kWriterPolicy).header;
    };
    const Header createdHeader = minorOf(created);
    EXPECT_EQ(createdHeader.formatVersion, FileVersion::kdbx4(0));
    EXPECT_EQ(createdHeader.compressionFlags, 1u);
    EXPECT_TRUE(createdHeader.unknownOuterHeaderFields.empty());

    // A tag on a nested group is enough to raise the version from 4.0 to 4.1, so the search for
    // tags has to go below the top level.
    child->tags = {"t"};
    EXPECT_EQ(minorOf(created).formatVersion, FileVersion::kdbx4(1));
    child->tags.clear();
    // An empty tag list still needs 4.1 when the group had a Tags element, because that element is
    // written back.
    child->hasTagsElement = true;
    EXPECT_EQ(minorOf(created).formatVersion, FileVersion::kdbx4(1));
    // Cleared so that the next checks depend on the source's version alone.
    child->hasTagsElement = false;

    Header source = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters());
    source.formatVersion = FileVersion::kdbx4(1);
    EXPECT_EQ(minorOf(source).formatVersion, FileVersion::kdbx4(1));
    // The second argument is the minor version the tree needs. The higher one wins: with 2 in the
    // source and 1 needed, the result stays 4.2, so a save never lowers the source's minor
    // version.
    source.formatVersion = FileVersion::kdbx4(2);
    EXPECT_EQ(KDBXWriter::prepareHeader(source, 1).formatVersion, FileVersion::kdbx4(2));
}

TEST(KDBXWriter, UnsupportedSourcesFailWithTheirOwnError) {
    struct Case {
        Header header;
        KDBXWriter::WriteErrorCode code;
        std::string text;
    };
    Header legacy = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters());
    legacy.formatVersion = FileVersion::kdbx3_1();
    Header salsa = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters(), 2);
    salsa.innerStreamID = 2;  // checked before the compression flags
    const Header compression = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters(), 2);
    const Case cases[] = {
        {legacy, KDBXWriter::WriteErrorCode::unsupportedSourceFormat,
         "Saving legacy KDBX 3.1 databases is not supported yet."},
        {salsa, KDBXWriter::WriteErrorCode::unsupportedInnerRandomStream, "Unsupported inner random stream: 2"},
        {compression, KDBXWriter::WriteErrorCode::unsupportedCompression, "Unsupported compression mode: 2"},
    };
    for (const auto& c : cases) {
        try {
            // An empty tree is enough, since the header is refused whatever the content. An
            // exception of another type is not caught here and fails the test.
            KDBXWriter::write(KPGroup{}, KPMeta{}, kCompositeKey, kWriterSessionKey, c.header, kWriterPolicy);
            ADD_FAILURE() << c.text;
        } catch (const KDBXWriter::WriteError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }

    Header unknownCipher = existingHeader(KDBXIdentifiers::aes256, aesKDFParameters());
    // Flipping the lowest bit of the last byte turns ff into fe, which gives an identifier one bit
    // away from AES. The error must report these bytes in hex, in the order they are stored.
    unknownCipher.cipherID.back() ^= 1;
    try {
        KDBXWriter::prepareHeader(unknownCipher, 0);
        ADD_FAILURE();
    } catch (const KDBXCrypto::CryptoError& error) {
        EXPECT_EQ(error.code(), KDBXCrypto::CryptoErrorCode::unsupportedCipher);
        EXPECT_EQ(error.cipherHex(), "31c1f2e6bf714350be5805216afc5afe");
    }

    // A value sealed under another key fails the save instead of writing it empty.
    KPGroup tree = treeWithPassword("pw");
    // The other key has a valid length, so sealing works here and the failure comes when the
    // writer opens the value.
    tree.groups[0]->entries[0].password = EncryptedValue::seal(std::string_view("pw"), SymmetricKey(Bytes(32, 1)));
    EXPECT_THROW(KDBXWriter::write(tree, KPMeta{}, kCompositeKey, kWriterSessionKey,
                                   existingHeader(KDBXIdentifiers::aes256, aesKDFParameters()), kWriterPolicy),
                 crypto::PrimitiveError);
}

TEST(KDBXWriter, SaltKeepsItsLengthOrBecomes32Bytes) {
    auto parameters = aesKDFParameters();
    // A byte array that is not empty keeps its length. An empty one, or a value of another type,
    // falls back to 32 bytes.
    const std::pair<KDBXParser::VariantValue, std::size_t> cases[] = {
        {Bytes(16, 1), 16}, {Bytes{}, 32}, {std::string("text"), 32}, {std::uint32_t{7}, 32}};
    for (const auto& [salt, length] : cases) {
        parameters["S"] = salt;
        EXPECT_EQ(KDBXWriter::kdfSaltLength(parameters), length);
    }
    parameters.erase("S");
    EXPECT_EQ(KDBXWriter::kdfSaltLength(parameters), 32u);
    // A missing salt is created, not just measured, and the other parameters stay as they were.
    const Header prepared = KDBXWriter::prepareHeader(existingHeader(KDBXIdentifiers::aes256, parameters), 0);
    EXPECT_EQ(std::get<Bytes>(prepared.kdfParameters.at("S")).size(), 32u);
    EXPECT_EQ(prepared.kdfParameters.at("R"), parameters.at("R"));
}

TEST(KDBXWriter, VariantMapIsSortedAndTyped) {
    const KDBXParser::VariantMap map{{"V", std::uint32_t{0x13}}, {"$UUID", Bytes{0xAA}}, {"b", true},
                                     {"I", std::uint64_t{2}},    {"n", std::int32_t{-1}}, {"m", std::int64_t{-2}},
                                     {"s", std::string("x")}};
    // An entry is a type byte, a little-endian key length, the key, a little-endian value length
    // and the value. Keys are ordered by byte value, so "$UUID" comes first and capitals come
    // before small letters. For "V", 04 is the type, 01000000 the key length, 56 the key, 04000000
    // the value length and 13000000 the value 0x13. The map opens with its version, 0001, and ends
    // with a zero byte.
    EXPECT_EQ(toHex(KDBXWriter::writeVariantMap(map)),
              "0001"
              "420500000024555549440100000" "0aa"
              "050100000049" "080000000200000000000000"
              "0401000000560400000013000000"
              "08010000006201000000" "01"
              "0d010000006d08000000feffffffffffffff"
              "0c010000006e04000000ffffffff"
              "1801000000730100000078"
              "00");
    EXPECT_EQ(KDBXParser::readVariantMap(KDBXWriter::writeVariantMap(map)), map);
}

TEST(KDBXWriter, HeadersPutCarriedFieldsInTheirPlaces) {
    Header header = existingHeader(KDBXIdentifiers::aes256, {{"R", std::uint64_t{1}}});
    header.masterSeed = Bytes(32, 0x4D);
    header.encryptionIV = Bytes(16, 0x49);
    header.unknownOuterHeaderFields = {{12, SecureBytes{0xC}}, {13, SecureBytes{}}};
    const std::string outer = toHex(KDBXWriter::writeOuterHeader(header));
    // Eight signature bytes are followed by the minor version 0 and the major version 4, two
    // little-endian bytes each.
    EXPECT_EQ(outer.substr(0, 24), "03d9a29a67fb4bb500000400");
    // The tail is 17 bytes, or 34 hex digits: 1 for the map end, 6 for field 12, 5 for the empty
    // field 13 and 5 for the end field. A field without data is still written, with length 0.
    EXPECT_EQ(outer.substr(outer.size() - 34),
              "00" "0c010000000c" "0d00000000" "0000000000");  // map end, field 12, field 13, end

    header.innerStreamKey = SecureBytes(64, 0x4B);
    header.unknownInnerHeaderFields = {{9, SecureBytes{0x99}}};
    header.innerHeaderBinaryFields = {SecureBytes{0x01, 0xAB}};
    const auto inner = KDBXWriter::writeInnerHeader(header);
    EXPECT_EQ(toHex(Bytes(inner.begin(), inner.begin() + 10)), "010400000003000000" "02");
    // The stream ID field takes 9 bytes, and the key field takes 1 for its type, 4 for its length
    // and 64 for the key, so the carried fields begin at 78. Unknown fields come before the
    // binaries.
    EXPECT_EQ(toHex(Bytes(inner.begin() + 78, inner.end())),
              "090100000099" "030200000001ab" "0000000000");
}

TEST(KDBXWriter, BlockStreamCutsAtOneMebibyte) {
    const Bytes hmacKey(64, 0x77);
    // The stream ends with a block of length 0. An empty payload is just that block, an exact
    // mebibyte gets no extra empty data block, and one byte more gives a data block of length 1.
    const std::pair<std::size_t, std::vector<std::uint32_t>> cases[] = {
        {0, {0}}, {1048576, {1048576, 0}}, {1048577, {1048576, 1, 0}}};
    for (const auto& [size, lengths] : cases) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes blocks = KDBXWriter::writeHMACBlockStream(payload, hmacKey);
        std::vector<std::uint32_t> seen;
        for (std::size_t at = 0; at < blocks.size();) {
            // A block is a 32-byte HMAC, a 4-byte length and the data, so the next one starts 36
            // bytes plus the length further on. Walking to the end of the buffer also shows
            // anything written after the closing block.
            seen.push_back(KDBXParser::loadUInt32(blocks.data() + at + 32));
            at += 36 + seen.back();
        }
        EXPECT_EQ(seen, lengths) << size;
        KDBXParser::ByteReader reader(blocks);
        EXPECT_EQ(KDBXParser::readHMACBlockStream(reader, hmacKey), payload);
    }
}
