/*
 * Decodes the unencrypted start of a database file: signature, version, the outer header's fields
 * and the typed key-value map inside one of them. The functions share a ByteReader whose position
 * advances with each read, so readSignatureAndVersion must run before readOuterHeader on the same
 * reader. detectVersion uses a private reader and moves nobody's position. Text is checked as
 * UTF-8 before it becomes a string, and wrongly sized numbers in the map are refused.
 */
#include "Tessaly/kdbx/KDBXHeader.hpp"


namespace tessaly::KDBXParser {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(ByteView b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        std::size_t extra;
        std::uint32_t min;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; cp = c & 0x07; }
        else return false;
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // refused. The subtraction cannot wrap because i is below the size.
        if (b.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            cp = cp << 6 | (b[i + k] & 0x3F);
        }
        // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
        // must reach.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string utf8OrEmpty(ByteView bytes) {
    // Invalid text becomes an empty string instead of an error.
    if (!isValidUTF8(bytes)) return {};
    return std::string(bytes.begin(), bytes.end());
}

[[noreturn]] void malformed() { throw ParseError(ParseErrorCode::malformedVariantMap); }

// Numbers must have their exact width, while a boolean needs at least one byte and looks only at
// the first. Type codes without a case of their own keep their raw bytes.
VariantValue convert(std::uint8_t type, ByteView value) {
    switch (static_cast<VariantType>(type)) {
        case VariantType::uint32:
            if (value.size() != 4) malformed();
            return loadUInt32(value.data());
        case VariantType::uint64:
            if (value.size() != 8) malformed();
            return loadUInt64(value.data());
        case VariantType::boolean:
            if (value.empty()) malformed();
            return value[0] != 0;
        case VariantType::int32:
            if (value.size() != 4) malformed();
            return static_cast<std::int32_t>(loadUInt32(value.data()));
        case VariantType::int64:
            if (value.size() != 8) malformed();
            return static_cast<std::int64_t>(loadUInt64(value.data()));
        case VariantType::string: return utf8OrEmpty(value);
        default: return Bytes(value.begin(), value.end());
    }
}

}  // namespace

FileVersion readSignatureAndVersion(ByteReader& reader) {
    const std::uint32_t first = reader.readUInt32();
    const std::uint32_t second = reader.readUInt32();
    if (first != signature1 || second != signature2) throw ParseError(ParseErrorCode::invalidSignature);
    // The minor version is stored ahead of the major one, so these two reads must keep their
    // order.
    const std::uint16_t minor = reader.readUInt16();
    const std::uint16_t major = reader.readUInt16();
    // Any minor version of 4 is accepted, but of major 3 only 3.1; a 3.0 file is reported as
    // unsupported with major 3.
    if (major == 4) return FileVersion::kdbx4(minor);
    if (major == 3 && minor == 1) return FileVersion::kdbx3_1();
    throw ParseError::unsupportedVersion(major);
}

FileVersion detectVersion(ByteView file) {
    // Signature and version take 4 + 4 + 2 + 2 = 12 bytes. The length is clamped because first()
    // must not be asked for more than the file holds.
    ByteReader reader(file.first(file.size() < 12 ? file.size() : 12));
    return readSignatureAndVersion(reader);
}

Header readOuterHeader(ByteReader& reader) {
    Header header;
    // The callback reads from the same reader that walks the list. A repeated known field
    // overwrites the earlier value, while unknown ones are collected in file order with their ids.
    readFieldList(reader, FieldLengthSize::fourBytes, false, [&](std::uint8_t id, std::uint32_t length) {
        switch (static_cast<OuterHeaderField>(id)) {
            case OuterHeaderField::compressionFlags: header.compressionFlags = reader.readUInt32Field(length); break;
            case OuterHeaderField::cipherID: header.cipherID = reader.readBytes(length); break;
            case OuterHeaderField::masterSeed: header.masterSeed = reader.readBytes(length); break;
            case OuterHeaderField::encryptionIV: header.encryptionIV = reader.readBytes(length); break;
            case OuterHeaderField::kdfParameters: header.kdfParameters = readVariantMap(reader.readView(length)); break;
            default: header.unknownOuterHeaderFields.push_back({id, wipingCopy(reader.readView(length))}); break;
        }
    });
    return header;
}

VariantMap readVariantMap(ByteView bytes) {
    ByteReader reader(bytes);
    VariantMap map;
    reader.readUInt16();  // version: any value is read
    while (!reader.atEnd()) {
        const std::uint8_t type = reader.readUInt8();
        // The map ends at the end marker or when the bytes run out, whichever comes first.
        if (type == static_cast<std::uint8_t>(VariantType::end)) break;
        std::string key = utf8OrEmpty(reader.readView(reader.readUInt32()));
        ByteView value = reader.readView(reader.readUInt32());
        // A repeated key keeps its last value.
        map.insert_or_assign(std::move(key), convert(type, value));
    }
    return map;
}

// The qualified name matters: an unqualified call would find this function itself.
bool constantTimeEquals(ByteView a, ByteView b) noexcept { return tessaly::constantTimeEquals(a, b); }

}  // namespace tessaly::KDBXParser
