#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXParser {

// Little-endian cursor over file bytes. Every read either succeeds and advances, or
// throws truncatedFile and leaves the offset where it was. The bytes must outlive it.
class ByteReader {
public:
    explicit ByteReader(ByteView data) noexcept : data_(data) {}

    ByteView data() const noexcept { return data_; }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t remaining() const noexcept { return data_.size() - offset_; }
    bool atEnd() const noexcept { return offset_ == data_.size(); }
    void seek(std::size_t offset);

    Bytes readBytes(std::int64_t count);
    // The next bytes as a view into the data, without a copy.
    ByteView readView(std::int64_t count);
    void skip(std::int64_t count);
    std::uint8_t readUInt8();
    std::uint16_t readUInt16();
    std::uint32_t readUInt32();
    std::uint64_t readUInt64();
    // A field of `length` bytes of which the first 4 are the value; the rest is ignored.
    std::uint32_t readUInt32Field(std::uint32_t length);

private:
    ByteView data_;
    std::size_t offset_ = 0;
};

std::uint16_t loadUInt16(const std::uint8_t* p) noexcept;
std::uint32_t loadUInt32(const std::uint8_t* p) noexcept;
std::uint64_t loadUInt64(const std::uint8_t* p) noexcept;
void storeUInt32(std::uint8_t* p, std::uint32_t value) noexcept;
void storeUInt64(std::uint8_t* p, std::uint64_t value) noexcept;

}  // namespace tessaly::KDBXParser
