#pragma once

// Signatures, version detection, the KDBX 4 outer header and its variant map.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Tessaly/kdbx/ByteReader.hpp"
#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXParser {

inline constexpr std::uint32_t signature1 = 0x9AA2D903;
inline constexpr std::uint32_t signature2 = 0xB54BFB67;

class FileVersion {
public:
    enum class Kind { kdbx4, kdbx3_1 };
    static constexpr FileVersion kdbx4(std::uint16_t minor) noexcept { return FileVersion(Kind::kdbx4, minor); }
    static constexpr FileVersion kdbx3_1() noexcept { return FileVersion(Kind::kdbx3_1, 0); }
    constexpr Kind kind() const noexcept { return kind_; }
    // The minor version of a KDBX 4 file; 0 for KDBX 3.1.
    constexpr std::uint16_t minor() const noexcept { return minor_; }
    constexpr bool operator==(const FileVersion&) const noexcept = default;

private:
    constexpr FileVersion(Kind kind, std::uint16_t minor) noexcept : kind_(kind), minor_(minor) {}
    Kind kind_;
    std::uint16_t minor_;
};

// A header field carried from reading to writing without being interpreted. An inner one
// was encrypted in the file: its bytes are zeroed when released.
struct UnknownHeaderField {
    std::uint8_t id = 0;
    SecureBytes data;
    bool operator==(const UnknownHeaderField&) const = default;
};

// Each value keeps the type it was read with; unknown type codes read as bytes.
using VariantValue = std::variant<std::uint32_t, std::uint64_t, bool, std::int32_t, std::int64_t, std::string, Bytes>;
using VariantMap = std::map<std::string, VariantValue>;

enum class OuterHeaderField : std::uint8_t {
    endOfHeader = 0,
    cipherID = 2,
    compressionFlags = 3,
    masterSeed = 4,
    encryptionIV = 7,
    kdfParameters = 11,
};

enum class InnerHeaderField : std::uint8_t {
    endOfHeader = 0,
    innerRandomStreamID = 1,
    innerRandomStreamKey = 2,
    binary = 3,
};

enum class VariantType : std::uint8_t {
    end = 0x00,
    uint32 = 0x04,
    uint64 = 0x05,
    boolean = 0x08,
    int32 = 0x0C,
    int64 = 0x0D,
    string = 0x18,
    byteArray = 0x42,
};

// Everything about a database file needed to write it again, except the keys.
struct Header {
    FileVersion formatVersion = FileVersion::kdbx4(0);
    Bytes cipherID;
    std::uint32_t compressionFlags = 0;
    Bytes masterSeed;
    Bytes encryptionIV;
    VariantMap kdfParameters;
    std::vector<UnknownHeaderField> unknownOuterHeaderFields;
    Bytes headerData;
    std::uint32_t innerStreamID = 0;
    SecureBytes innerStreamKey;
    // Attachments, in wiping storage: every copy of a header is released zeroed.
    std::vector<SecureBytes> innerHeaderBinaryFields;
    std::vector<UnknownHeaderField> unknownInnerHeaderFields;
};

FileVersion detectVersion(ByteView file);
FileVersion readSignatureAndVersion(ByteReader& reader);
// Reader at offset 12; leaves it just after field 0, or at the end of the data.
Header readOuterHeader(ByteReader& reader);
VariantMap readVariantMap(ByteView bytes);

// Equal lengths and equal bytes, in time independent of where they differ.
bool constantTimeEquals(ByteView a, ByteView b) noexcept;

}  // namespace tessaly::KDBXParser
