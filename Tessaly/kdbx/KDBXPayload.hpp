#pragma once

// The read paths of both file versions up to the decrypted, inflated XML. Opening a
// database (KDBXDatabaseReader) reads the decrypted payload in pieces (PayloadPieces) into the
// inflater and the parser; the whole-payload calls below join the same pieces. With them,
// opening is this plus the XML parser:
//   auto payload = KDBXParser::readKDBX4Payload(file, compositeKey, policy);
//   KDBXXMLParser parser(payload.xml, payload.header.innerStreamKey,
//                        payload.header.innerStreamID, sessionKey);
// and likewise readKDBX3Payload for KDBX 3.1 files.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A decrypted payload handed out in pieces as the file is read, so that it is never whole:
// the KDBX 4 payload (inner header and document, compressed or not) or the KDBX 3.1 content
// (the hashed blocks' data joined). Its buffers are zeroed when released.
class PayloadPieces {
public:
    virtual ~PayloadPieces() = default;
    // The header read and proven when it was made (KDBX 3.1: without its inner parts).
    virtual Header& header() = 0;
    // The next piece, valid until the next call; empty once the payload has ended and every
    // check on the file passed. Throws what decrypting the whole file at once throws, in the
    // same order. Not to be called again after it threw.
    virtual ByteView next() = 0;
    // Back to the payload's start for another pass; the derived keys are kept.
    virtual void restart() = 0;
    // The payload is no longer than this.
    virtual std::size_t sizeBound() const = 0;
    // The bytes handed out since the start.
    virtual std::size_t handedOut() const = 0;
    // The pieces left, joined.
    Bytes rest();
};

// KDBX 4: the outer header read and proven with the key, then each HMAC block verified and
// decrypted in slices as the pieces are asked for.
class KDBX4PayloadPieces final : public PayloadPieces {
public:
    // Throws the header's and the key derivation's errors, as decryptKDBX4.
    KDBX4PayloadPieces(ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy);
    ~KDBX4PayloadPieces() override;
    Header& header() override;
    ByteView next() override;
    void restart() override;
    std::size_t sizeBound() const override;
    std::size_t handedOut() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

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
// The outer header alone, checked against its stored hash: no key, no key derivation. The
// inner header's fields stay empty. Throws ParseError as readKDBX4Header does first.
Header readKDBX4OuterHeader(ByteView file);
// The length of the file's start that holds its outer header and the HMAC blocks of the
// payload's first `payloadBytes` bytes (the whole file when shorter, or when its blocks do
// not frame). Throws as readKDBX4OuterHeader.
std::size_t kdbx4PrefixLength(ByteView file, std::size_t payloadBytes);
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

// KDBX 3.1: the header read, the key derived and the stream's start bytes checked, then the
// content decrypted in slices and its hashed blocks verified as the pieces are asked for.
class KDBX3ContentPieces final : public PayloadPieces {
public:
    // Throws the header's and key derivation's errors and invalidStreamStartBytes, as
    // decryptKDBX3.
    KDBX3ContentPieces(ByteView file, ByteView compositeKey);
    ~KDBX3ContentPieces() override;
    Header& header() override;
    ByteView next() override;
    void restart() override;
    std::size_t sizeBound() const override;
    std::size_t handedOut() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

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
