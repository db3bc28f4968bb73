/*
 * Decodes and encodes little-endian integers and moves a bounds-checked cursor over bytes it does
 * not own. The cursor's reads all pass through readView, which checks the length before the offset
 * moves. The load and store functions check nothing, so their callers must supply enough bytes.
 */
#include "Tessaly/kdbx/ByteReader.hpp"

#include "Tessaly/kdbx/KDBXErrors.hpp"

namespace tessaly::KDBXParser {

namespace {
[[noreturn]] void truncated() { throw ParseError(ParseErrorCode::truncatedFile); }
}  // namespace

std::uint16_t loadUInt16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t loadUInt32(const std::uint8_t* p) noexcept {
    // Widened before shifting: a top byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t loadUInt64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(loadUInt32(p)) | static_cast<std::uint64_t>(loadUInt32(p + 4)) << 32;
}

void storeUInt32(std::uint8_t* p, std::uint32_t value) noexcept {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void storeUInt64(std::uint8_t* p, std::uint64_t value) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void ByteReader::seek(std::size_t offset) {
    // An offset equal to the size is allowed and means the end.
    if (offset > data_.size()) truncated();
    offset_ = offset;
}

ByteView ByteReader::readView(std::int64_t count) {
    // The sign is checked before the cast, which would turn -1 into a huge count. Comparing with
    // remaining() avoids a sum of offset and count that could overflow.
    if (count < 0 || static_cast<std::uint64_t>(count) > remaining()) truncated();
    ByteView out = data_.subspan(offset_, static_cast<std::size_t>(count));
    offset_ += static_cast<std::size_t>(count);
    return out;
}

Bytes ByteReader::readBytes(std::int64_t count) {
    ByteView v = readView(count);
    return Bytes(v.begin(), v.end());
}

void ByteReader::skip(std::int64_t count) { readView(count); }

std::uint8_t ByteReader::readUInt8() { return readView(1)[0]; }
std::uint16_t ByteReader::readUInt16() { return loadUInt16(readView(2).data()); }
std::uint32_t ByteReader::readUInt32() { return loadUInt32(readView(4).data()); }
std::uint64_t ByteReader::readUInt64() { return loadUInt64(readView(8).data()); }

std::uint32_t ByteReader::readUInt32Field(std::uint32_t length) {
    const std::size_t start = offset_;
    ByteView field = readView(length);
    if (field.size() < 4) {
        // readView has already advanced, so the offset is put back before throwing. A length of 6
        // reads four bytes and advances by six; a length of 2 ends here.
        offset_ = start;
        truncated();
    }
    return loadUInt32(field.data());
}

}  // namespace tessaly::KDBXParser
