/*
 * Exercises the KDBX header parser from the first bytes on: signature and version, the outer
 * header's fields, the variant map that carries the KDF parameters, and the texts of the errors.
 * Inputs are short byte strings put together by hand, then cut or given wrong lengths. Failures
 * pass through parseError, which turns a thrown ParseError into a value to compare. The outer
 * header tests supply fields only, and readHeader puts the signature and version in front of them.
 */
#include <gtest/gtest.h>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "kdbx/KdbxTestFiles.hpp"
#include "support/Hex.hpp"

namespace tessaly {
namespace {

using KDBXParser::FileVersion;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;
using testing::appendField;
using testing::fromHex;
using testing::le32;

// Runs f and hands back the ParseError it throws; an exception of another type passes through and
// fails the test.
template <class F>
ParseError parseError(F&& f) {
    try {
        f();
    } catch (const ParseError& e) {
        return e;
    }
    // ADD_FAILURE does not leave the function, so something must still be returned. No caller here
    // expects innerHeaderInvalid, so the caller's own comparison fails too.
    ADD_FAILURE() << "no ParseError";
    return ParseError(ParseErrorCode::innerHeaderInvalid);
}

// The two 32-bit signature words in file order, little-endian: 0x9AA2D903, then 0xB54BFB67.
const Bytes signatures = fromHex("03D9A29A 67FB4BB5");

// The version is little-endian with the minor half first: 01 00 04 00 is minor 1, major 4. Major 3
// is accepted with minor 1 but refused with minor 0. unsupportedMajor counts only where result is
// empty.
TEST(DetectVersion, ReadsSignatureAndVersion) {
    struct Case {
        const char* version;
        std::optional<FileVersion> result;
        std::uint16_t unsupportedMajor;
    } cases[] = {
        {"01000400", FileVersion::kdbx4(1), 0}, {"00000400", FileVersion::kdbx4(0), 0},
        {"01000300", FileVersion::kdbx3_1(), 0}, {"00000300", std::nullopt, 3},
        {"00000500", std::nullopt, 5},          {"01000200", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Bytes file = signatures;
        testing::append(file, fromHex(c.version));
        if (c.result) {
            EXPECT_EQ(KDBXParser::detectVersion(file), *c.result);
        } else {
            const ParseError e = parseError([&] { KDBXParser::detectVersion(file); });
            EXPECT_EQ(e, ParseError::unsupportedVersion(c.unsupportedMajor));
            EXPECT_STREQ(e.what(), "This database uses an older KeePass format that Calvento does not support yet.");
        }
    }
    // Without this, the first two cases would not prove that the minor version is read.
    EXPECT_NE(FileVersion::kdbx4(0), FileVersion::kdbx4(1));
}

TEST(DetectVersion, ShortOrForeignFiles) {
    // These seven bytes do not match the signature either, yet the answer is truncatedFile: too
    // short a file is reported before its content is judged.
    EXPECT_EQ(parseError([] { KDBXParser::detectVersion(Bytes(7, 0x03)); }).code(), ParseErrorCode::truncatedFile);
    Bytes ten = signatures;
    // Two of the four version bytes, so the signature is whole and the cut falls inside the
    // version.
    ten.insert(ten.end(), {1, 0});
    EXPECT_EQ(parseError([&] { KDBXParser::detectVersion(ten); }).code(), ParseErrorCode::truncatedFile);
    // A wrong first word with no version after it: the signature is judged before the missing
    // version is noticed. The next case spoils only the last byte of the second word.
    EXPECT_EQ(parseError([] { KDBXParser::detectVersion(fromHex("04D9A29A67FB4BB5")); }).code(),
              ParseErrorCode::invalidSignature);
    EXPECT_EQ(parseError([] { KDBXParser::detectVersion(fromHex("03D9A29A67FB4BB6 01000400")); }).code(),
              ParseErrorCode::invalidSignature);
}

// Parses fields as the outer header of a 4.1 file. readOuterHeader starts wherever the reader
// stands, so the signature and version must be consumed first. Those take 8 + 4 = 12 bytes, which
// are subtracted to make endOffset relative to fields.
KDBXParser::Header readHeader(const Bytes& fields, std::size_t* endOffset = nullptr) {
    Bytes file = signatures;
    testing::append(file, fromHex("01000400"));
    testing::append(file, fields);
    KDBXParser::ByteReader reader(file);
    KDBXParser::readSignatureAndVersion(reader);
    auto header = KDBXParser::readOuterHeader(reader);
    if (endOffset) *endOffset = reader.offset() - 12;
    return header;
}

TEST(OuterHeader, ReadsFieldsAndKeepsUnknownOnesInOrder) {
    Bytes fields;
    appendField(fields, 2, Bytes(16, 0xAA));
    appendField(fields, 12, Bytes{1, 2, 3});
    appendField(fields, 3, fromHex("01000000 FFFFFFFF"));  // longer than 4: the rest is skipped
    appendField(fields, 4, Bytes(32, 0x44));
    appendField(fields, 1, Bytes{9});
    appendField(fields, 2, Bytes(16, 0xBB));  // a later field replaces the earlier
    appendField(fields, 7, Bytes(16, 0x77));
    appendField(fields, 11, testing::aesKdfParameters(6000));
    appendField(fields, 0, Bytes{0x0D, 0x0A, 0x0D, 0x0A});
    fields.push_back(0xEE);  // after the header
    std::size_t end = 0;
    const auto header = readHeader(fields, &end);
    // The reader stops right behind field 0, so only the 0xEE byte is left over.
    EXPECT_EQ(end, fields.size() - 1);
    EXPECT_EQ(header.cipherID, Bytes(16, 0xBB));
    EXPECT_EQ(header.compressionFlags, 1u);
    EXPECT_EQ(header.masterSeed, Bytes(32, 0x44));
    EXPECT_EQ(header.encryptionIV, Bytes(16, 0x77));
    EXPECT_EQ(std::get<std::uint64_t>(header.kdfParameters.at("R")), 6000u);
    const std::vector<KDBXParser::UnknownHeaderField> unknown = {{12, {1, 2, 3}}, {1, {9}}};
    EXPECT_EQ(header.unknownOuterHeaderFields, unknown);
    // The file says 4.1, but readOuterHeader alone leaves formatVersion at 4.0 and headerData
    // empty.
    EXPECT_EQ(header.formatVersion, FileVersion::kdbx4(0));
    EXPECT_TRUE(header.headerData.empty());
}

// Data that runs out exactly between two fields counts as a complete header; only a cut inside a
// field is an error, as the next test shows.
TEST(OuterHeader, EndsAtTheDataWithoutFieldZero) {
    Bytes fields;
    appendField(fields, 7, Bytes(16, 0x77));
    EXPECT_EQ(readHeader(fields).encryptionIV, Bytes(16, 0x77));
}

TEST(OuterHeader, TruncationsAndBadLengths) {
    // Field 3 needs at least four bytes; longer is accepted, shorter is not.
    Bytes shortFlags;
    appendField(shortFlags, 3, Bytes{1, 0});
    // The braces matter: Bytes{4} is one byte of value 4, the field id, while Bytes(4) would be
    // four zeros.
    Bytes hugeLength{4};
    // The data starts at offset 12 + 5 = 17 of a 27-byte file. Added in 32 bits, 17 + 0xFFFFFFFF
    // wraps to 16, which would look like an end inside the file, so the length has to be held
    // against the bytes that remain.
    testing::appendUInt32(hugeLength, 0xFFFFFFFF);
    hugeLength.insert(hugeLength.end(), 10, 0);
    Bytes hugeVariantMap{11};
    testing::appendUInt32(hugeVariantMap, 100);
    hugeVariantMap.insert(hugeVariantMap.end(), 10, 0);
    // The id and two of the four length bytes.
    const Bytes idOnly{2, 16, 0};
    for (const Bytes& fields : {shortFlags, hugeLength, hugeVariantMap, idOnly}) {
        EXPECT_EQ(parseError([&] { readHeader(fields); }).code(), ParseErrorCode::truncatedFile);
    }
}

// std::get throws when the variant holds another alternative, so each line below checks the type
// as well as the value. A value of unknown type is kept as raw bytes, and text that is not valid
// UTF-8 becomes an empty string instead of failing the map.
TEST(VariantMap, ReadsEveryType) {
    using testing::variantMap;
    const auto map = KDBXParser::readVariantMap(variantMap(std::vector<testing::VariantEntry>{
        {0x04, "u32", le32(7)},
        {0x05, "u64", testing::le64(1ULL << 40)},
        {0x08, "bool", Bytes{0, 1}},  // only the first byte counts
        {0x0C, "i32", le32(0xFFFFFFFF)},
        {0x0D, "i64", testing::le64(~0ULL)},
        {0x18, "text", tessaly::toBytes("h\xC3\xA9")},
        {0x18, "bad text", Bytes{0xC3}},
        {0x42, "bytes", Bytes{1, 2}},
        {0x77, "odd type", Bytes{3}},
        {0x42, std::string("\xFF"), Bytes{4}},  // invalid UTF-8 key becomes ""
        {0x04, "u32", le32(8)},                 // a repeated key replaces the value
    }));
    EXPECT_EQ(std::get<std::uint32_t>(map.at("u32")), 8u);
    EXPECT_EQ(std::get<std::uint64_t>(map.at("u64")), 1ULL << 40);
    EXPECT_EQ(std::get<bool>(map.at("bool")), false);
    EXPECT_EQ(std::get<std::int32_t>(map.at("i32")), -1);
    EXPECT_EQ(std::get<std::int64_t>(map.at("i64")), -1);
    EXPECT_EQ(std::get<std::string>(map.at("text")), "h\xC3\xA9");
    EXPECT_EQ(std::get<std::string>(map.at("bad text")), "");
    EXPECT_EQ(std::get<Bytes>(map.at("odd type")), Bytes{3});
    EXPECT_EQ(std::get<Bytes>(map.at("")), Bytes{4});
}

TEST(VariantMap, TerminatorIsOptionalAndEndsTheMap) {
    const std::vector<testing::VariantEntry> one = {{0x42, "$UUID", Bytes(16, 1)}};
    const auto withEnd = KDBXParser::readVariantMap(testing::variantMap(one));
    const auto withoutEnd = KDBXParser::readVariantMap(testing::variantMap(one, false));
    EXPECT_EQ(withEnd, withoutEnd);
    EXPECT_EQ(withEnd.size(), 1u);
    Bytes trailing = testing::variantMap(one);
    // Read as another entry, these two bytes would be a type and a cut-off length, and the map
    // would fail as truncated.
    trailing.insert(trailing.end(), {0x99, 0x99});
    EXPECT_EQ(KDBXParser::readVariantMap(trailing), withEnd);
}

TEST(VariantMap, MalformedAndTruncated) {
    using testing::variantMap;
    // Each value has the wrong size for its type: 8 bytes for a u32, 4 for a u64, 3 for an i32, 9
    // for an i64, none for a bool. Integers must fit exactly, whereas a bool may be longer than
    // one byte.
    for (const Bytes& map : {variantMap({{0x04, "x", testing::le64(1)}}), variantMap({{0x05, "x", le32(1)}}),
                             variantMap({{0x0C, "x", Bytes(3)}}), variantMap({{0x0D, "x", Bytes(9)}}),
                             variantMap({{0x08, "x", Bytes()}})}) {
        EXPECT_EQ(parseError([&] { KDBXParser::readVariantMap(map); }).code(), ParseErrorCode::malformedVariantMap);
    }
    // Built without the terminator, since cutting off that byte alone would leave a complete map.
    // The 19 bytes are version 2, type 1, key length 4, key 3, value length 4 and value 5, so
    // every cut but the one at 2 falls inside the version or the entry.
    const Bytes full = variantMap({{0x42, "key", Bytes(5)}}, false);
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        if (cut == 2) continue;  // just the version: an empty map
        SCOPED_TRACE(cut);
        EXPECT_EQ(parseError([&] { KDBXParser::readVariantMap(ByteView(full).first(cut)); }).code(),
                  ParseErrorCode::truncatedFile);
    }
}

TEST(ParseError, Texts) {
    using C = ParseErrorCode;
    EXPECT_STREQ(ParseError::headerFieldMissing("cipher").what(), "Missing header field: cipher");
    EXPECT_STREQ(ParseError::unsupportedProtectedFieldStream(1).what(),
                 "This database uses an unsupported protected-field stream.");
    EXPECT_STREQ(ParseError::kdfParameterOutOfRange("rounds 0 not in 1...100000000").what(),
                 "KDF parameter out of range: rounds 0 not in 1...100000000");
    EXPECT_STREQ(ParseError(C::invalidSignature).what(), "Not a valid KDBX file");
    EXPECT_STREQ(ParseError(C::truncatedFile).what(), "File is truncated");
    EXPECT_STREQ(ParseError(C::xmlParsingFailed).what(), "Failed to parse database XML");
    EXPECT_STREQ(ParseError(C::invalidBlockHMAC).what(), "Block HMAC invalid \u2014 wrong password or corrupted file");
    EXPECT_STREQ(ParseError(C::invalidLegacyBlockHash).what(), "The database appears corrupted or incomplete.");
    EXPECT_STREQ(ParseError(C::invalidStreamStartBytes).what(), "Decryption failed \u2014 wrong password?");
    EXPECT_STREQ(ParseError(C::innerHeaderInvalid).what(), "Invalid inner header");
    EXPECT_STREQ(ParseError(C::malformedVariantMap).what(), "Malformed variant map in header");
    // The arguments are iterations, memory in bytes and threads; the text puts the memory first,
    // formatted as in the ByteCount test.
    EXPECT_STREQ(ParseError::kdfResourceLimitExceeded(10, 1073741824, 4).what(),
                 "This database's key derivation settings (1 GB of memory \u00D7 10 iterations, 4 threads) exceed "
                 "what this app can safely run. Lower the database's Argon2 settings in a desktop KeePass app and "
                 "save it, then try again.");
    // Both have the same text, as DetectVersion shows, so equality has to look at the major
    // version too.
    EXPECT_NE(ParseError::unsupportedVersion(2), ParseError::unsupportedVersion(3));
}

// Units step by 1024, so 1000 stays in bytes and 1572864 / 1048576 gives 1.5 MB. The largest
// signed 64-bit value is one byte short of 8 EB and rounds up to it. Zero and one have wordings of
// their own.
TEST(ByteCount, RoundsWithBinaryUnits) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "Zero KB"},          {1, "1 byte"},          {1000, "1000 bytes"},
                 {1024, "1 KB"},          {67108864, "64 MB"},    {1572864, "1.5 MB"},
                 {1073741824, "1 GB"},    {4398046511104, "4 TB"}, {9223372036854775807ULL, "8 EB"}};
    for (const auto& c : cases) EXPECT_EQ(memoryByteCountText(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tessaly
