#pragma once

// The read paths of both file versions up to the decrypted, inflated XML. Opening a
// database is this plus the XML parser:
//   auto payload = KDBXParser::readKDBX4Payload(file, compositeKey, policy);
//   KDBXXMLParser parser(payload.xml, payload.header.innerStreamKey,
//                        payload.header.innerStreamID, sessionKey);
// and likewise readKDBX3Payload for KDBX 3.1 files.

#include <cstdint>
#include <vector>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/kdbx/KeyDerivation.hpp"

namespace tessaly {

namespace KDBXCrypto {
// SHA-512 of the block index (8 bytes, little-endian) followed by the 64-byte HMAC key.
SecureBytes blockHMACKey(std::uint64_t index, ByteView hmacKey);
}  // namespace KDBXCrypto

namespace KDBXParser {

// The header with its inner header filled in, and the XML document's bytes.
struct DecryptedPayload {
    Header header;
    Bytes xml;
};

struct InnerHeader {
    std::uint32_t innerStreamID = 0;
    SecureBytes innerStreamKey;
    std::vector<SecureBytes> innerHeaderBinaryFields;
    std::vector<UnknownHeaderField> unknownInnerHeaderFields;
};

// KDBX 4: reader positioned after the header HMAC; returns the encrypted payload.
Bytes readHMACBlockStream(ByteReader& reader, ByteView hmacKey);
// One verified block of that stream; empty for the last.
ByteView readHMACBlock(ByteReader& reader, std::uint64_t index, ByteView hmacKey);
// Leaves the reader after field 0, or at the end of the data. The fields copied from a
// header that turns out incomplete are wiped before it throws.
InnerHeader readInnerHeader(ByteReader& reader);
// Zeroes the fields' bytes (attachments are plaintext), for a header that is dropped.
void wipeInnerHeader(InnerHeader& header) noexcept;
bool looksLikeXML(ByteView bytes) noexcept;

DecryptedPayload readKDBX4Payload(ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy);

// readKDBX4Payload in two steps. The decrypted payload holds the inner header and the
// document, compressed when the header's flags say so.
struct DecryptedKDBX4 {
    Header header;
    Bytes payload;
};
DecryptedKDBX4 decryptKDBX4(ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy);
// Inflates and splits the payload, wiping it.
DecryptedPayload splitKDBX4(DecryptedKDBX4&& decrypted);
// The header with its inner header, for writing the file again: decrypts and inflates
// only as far as the inner header reaches, never the document. Throws as readKDBX4Payload.
Header readKDBX4Header(ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy);
// Throws for a protected-value stream this reader does not know.
void checkInnerStreamID(std::uint32_t stream);

// KDBX 3.1.
struct LegacyHeader {
    FileVersion formatVersion = FileVersion::kdbx3_1();
    Bytes cipherID;
    std::uint32_t compressionFlags = 0;
    Bytes masterSeed;
    Bytes transformSeed;
    std::uint64_t transformRounds = 0;
    Bytes encryptionIV;
    SecureBytes protectedStreamKey;
    Bytes streamStartBytes;
    std::uint32_t innerRandomStreamID = 0;
    Bytes headerData;
    std::size_t payloadOffset = 0;
};

LegacyHeader readLegacyHeader(ByteView file);
SecureBytes deriveLegacyMasterKey(ByteView compositeKey, const LegacyHeader& header);
Bytes readHashedBlockStream(ByteView bytes);

DecryptedPayload readKDBX3Payload(ByteView file, ByteView compositeKey);

// readKDBX3Payload in two steps. The content is the joined blocks: the document,
// compressed when the header's flags say so.
struct DecryptedKDBX3 {
    Header header;
    Bytes content;
};
DecryptedKDBX3 decryptKDBX3(ByteView file, ByteView compositeKey);
// Inflates the content when it is compressed, wiping it.
DecryptedPayload splitKDBX3(DecryptedKDBX3&& decrypted);

}  // namespace KDBXParser

}  // namespace tessaly
