/*
 * Checks a cursor over a byte buffer: reads take little-endian integers or runs of bytes and move
 * the offset on by what they consume, while a read that runs past the end throws ParseError and
 * leaves the offset alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Tessaly/kdbx/ByteReader.hpp"
#include "Tessaly/kdbx/KDBXErrors.hpp"

namespace tessaly {
namespace {

using KDBXParser::ByteReader;

TEST(ByteReader, LittleEndianReads) {
    const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader reader(data);
    EXPECT_EQ(reader.readUInt16(), 0x0201);
    EXPECT_EQ(reader.readUInt32(), 0x06050403u);
    EXPECT_EQ(reader.readBytes(2), (Bytes{0x07, 0x08}));
    // 2 + 4 + 2 bytes are gone, so one of the nine is left; the empty read that follows must still
    // succeed.
    EXPECT_EQ(reader.offset(), 8u);
    EXPECT_EQ(reader.readBytes(0), Bytes());
}

// A failed read throws truncatedFile and leaves the cursor where it was.
TEST(ByteReader, FailedReadsDoNotMove) {
    const Bytes data{0x05, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    const std::function<void(ByteReader&)> reads[] = {
        [](ByteReader& r) { r.readBytes(-1); },
        [](ByteReader& r) { r.readBytes(7); },
        [](ByteReader& r) { r.skip(7); },
        [](ByteReader& r) { r.readUInt64(); },
        [](ByteReader& r) { r.readUInt32Field(3); },  // present but shorter than 4
        [](ByteReader& r) { r.readUInt32Field(0xFFFFFFFF); },
    };
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        ByteReader reader(data);
        // Starting at 1 leaves six of the seven bytes, so asking for 7 fails although the buffer
        // holds 7, and a cursor reset to 0 would show.
        reader.skip(1);
        try {
            reads[i](reader);
            ADD_FAILURE() << i;
        } catch (const KDBXParser::ParseError& e) {
            EXPECT_EQ(e.code(), KDBXParser::ParseErrorCode::truncatedFile) << i;
        }
        EXPECT_EQ(reader.offset(), 1u) << i;
    }
    ByteReader reader(data);
    EXPECT_EQ(reader.readUInt32Field(6), 5u);  // the extra bytes are consumed and ignored
    EXPECT_EQ(reader.offset(), 6u);
}

}  // namespace
}  // namespace tessaly
