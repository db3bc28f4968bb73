#pragma once

// Builds small KDBX files byte by byte, so tests can show one fault at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::testing {

inline void appendUInt16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void appendUInt32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void appendUInt64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes le32(std::uint32_t v) {
    Bytes b;
    appendUInt32(b, v);
    return b;
}
inline Bytes le64(std::uint64_t v) {
    Bytes b;
    appendUInt64(b, v);
    return b;
}
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

// One type-length-value field with a 4-byte length.
inline void appendField(Bytes& out, std::uint8_t id, ByteView data) {
    out.push_back(id);
    appendUInt32(out, static_cast<std::uint32_t>(data.size()));
    append(out, data);
}

struct VariantEntry {
    std::uint8_t type;
    std::string key;
    Bytes value;
};

inline Bytes variantMap(const std::vector<VariantEntry>& entries, bool terminator = true) {
    Bytes out;
    appendUInt16(out, 0x0100);
    for (const auto& e : entries) {
        out.push_back(e.type);
        appendUInt32(out, static_cast<std::uint32_t>(e.key.size()));
        append(out, view(e.key));
        appendUInt32(out, static_cast<std::uint32_t>(e.value.size()));
        append(out, e.value);
    }
    if (terminator) out.push_back(0);
    return out;
}

inline Bytes idBytes(const KDBXIdentifiers::UUIDBytes& id) { return Bytes(id.begin(), id.end()); }

inline Bytes aesKdfParameters(std::uint64_t rounds, Bytes seed = Bytes(32, 0x5E)) {
    return variantMap({{0x42, "$UUID", idBytes(KDBXIdentifiers::aesKDF)}, {0x05, "R", le64(rounds)}, {0x42, "S", seed}});
}

inline Bytes argon2Parameters(const KDBXIdentifiers::UUIDBytes& id, std::uint64_t iterations, std::uint64_t memory,
                              std::uint32_t parallelism) {
    return variantMap({{0x42, "$UUID", idBytes(id)},
                       {0x05, "I", le64(iterations)},
                       {0x05, "M", le64(memory)},
                       {0x04, "P", le32(parallelism)},
                       {0x04, "V", le32(0x13)},
                       {0x42, "S", Bytes(32, 0x3C)}});
}

inline Bytes innerHeader(std::uint32_t streamID, ByteView streamKey, const std::vector<Bytes>& binaries = {}) {
    Bytes out;
    appendField(out, 1, le32(streamID));
    appendField(out, 2, streamKey);
    for (const auto& b : binaries) appendField(out, 3, b);
    appendField(out, 0, Bytes());
    return out;
}

struct Kdbx4Layout {
    KDBXOuterCipher cipher = KDBXOuterCipher::aes256CBC;
    std::uint32_t compressionFlags = 0;
    Bytes masterSeed = Bytes(32, 0x11);
    Bytes kdfParameters = aesKdfParameters(10);
    std::vector<std::pair<std::uint8_t, Bytes>> extraOuterFields;
    Bytes payload;  // inner header and XML, compressed or not as the test wants
    std::size_t blockSize = 1 << 20;
    // Changes the encrypted payload before the blocks are cut and authenticated: damage that
    // only the cipher can see.
    std::function<void(Bytes&)> alterCiphertext;
};

// Writes a KDBX 4.1 file for the composite key.
Bytes buildKdbx4(const Kdbx4Layout& layout, ByteView compositeKey);

// Writes KDBX 4.1 files of one layout that differ only in their payload: the keys, the
// header with its hash and HMAC, and the blocks' HMAC keys are made once for all of them
// (the payload fuzz target writes thousands). The layout's payload is not used.
class Kdbx4Sealer {
public:
    Kdbx4Sealer(const Kdbx4Layout& layout, ByteView compositeKey);
    Bytes seal(ByteView payload);

private:
    Kdbx4Layout layout_;
    Bytes iv_;
    // The header, its hash and its HMAC.
    Bytes head_;
    SecureBytes cipherKey_;
    SecureBytes hmacKey_;
    // By block index, made as files come to need them.
    std::vector<SecureBytes> blockKeys_;
};
// The key the layout's derivation makes of the composite key.
SecureBytes transformedKey(const Kdbx4Layout& layout, ByteView compositeKey);

// One KDBX 3.1 header field: 2-byte length.
inline void appendLegacyField(Bytes& out, std::uint8_t id, ByteView data) {
    out.push_back(id);
    appendUInt16(out, static_cast<std::uint16_t>(data.size()));
    append(out, data);
}

// The SHA-256 hashed block stream of KDBX 3.1 with its final empty block.
Bytes hashedBlocks(ByteView data, std::size_t blockSize);

struct Kdbx31Layout {
    Bytes cipherID = idBytes(KDBXIdentifiers::aes256);
    std::uint32_t compressionFlags = 0;
    std::uint64_t rounds = 10;
    std::uint32_t innerStreamID = 2;
    Bytes streamStartBytes = Bytes(32, 0x5C);
    bool writeStreamStart = true;
    Bytes xml;  // compressed or not, as the test wants
    std::size_t blockSize = 1 << 20;
};

// Writes a KDBX 3.1 file for the composite key.
Bytes buildKdbx31(const Kdbx31Layout& layout, ByteView compositeKey);

// Writes KDBX 3.1 files of one layout that differ only in their XML, with the header and
// the key made once. The layout's xml is not used.
class Kdbx31Sealer {
public:
    Kdbx31Sealer(const Kdbx31Layout& layout, ByteView compositeKey);
    Bytes seal(ByteView xml) const;

private:
    Kdbx31Layout layout_;
    Bytes header_;
    SecureBytes masterKey_;
};
SecureBytes transformedKey(const Kdbx31Layout& layout, ByteView compositeKey);

// How a call ended: "none", or the error's kind, case and user text, so one comparison
// checks all three.
std::string outcome(const std::function<void()>& call);
std::string described(const KDBXParser::ParseError& error);
std::string described(const KDBXCrypto::CryptoError& error);

// The 32-byte composite key of a password alone.
SecureBytes passwordKey(std::string_view password);

}  // namespace tessaly::testing
