/*
 * Opens a KDBX 4 file with its composite key and hands back the outer header, the inner header and
 * the XML document. The outer header is checked twice, by a plain hash before the key derivation
 * and by an HMAC after it. Then come the payload blocks, each verified before its ciphertext is
 * decrypted. KDBX4PayloadPieces yields the plaintext piece by piece, decryptKDBX4 joins it and
 * splitKDBX4 inflates and separates it, while readKDBX4Header stops as soon as the inner header is
 * complete. One ByteReader runs through header, hash, HMAC and blocks, so these must be read in
 * that order, and the file's bytes must outlive the views taken from them.
 */
#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/ZlibMemory.hpp"
#include "Tessaly/platform/crypto/Cipher.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

namespace tessaly {

namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;

// Payload blocks count up from 0, so this highest value keeps the header's HMAC key apart from the
// key of a payload block.
constexpr std::uint64_t headerHMACIndex = 0xFFFFFFFFFFFFFFFFULL;

// The cipher key decrypts the payload; the HMAC key is not used for a MAC directly but is the base
// from which blockHMACKey makes one key per block.
struct DerivedKeys {
    SecureBytes cipherKey;
    SecureBytes hmacKey;
};

// Cipher key = SHA-256(seed ‖ transformed); HMAC key = SHA-512(seed ‖ transformed ‖ 0x01).
DerivedKeys deriveKeys(ByteView masterSeed, ByteView transformedKey) {
    SecureBytes buffer(masterSeed.begin(), masterSeed.end());
    buffer.insert(buffer.end(), transformedKey.begin(), transformedKey.end());
    DerivedKeys keys;
    keys.cipherKey = crypto::sha256<SecureBytes>(buffer);
    // Appended only after the cipher key is hashed, as both digests share the buffer: with a
    // 32-byte seed and a 32-byte transformed key, SHA-256 sees 64 bytes and SHA-512 sees 65.
    buffer.push_back(0x01);
    keys.hmacKey = crypto::sha512<SecureBytes>(buffer);
    return keys;
}

// Needs no key, so a damaged header is refused before time goes into the key derivation.
void checkHeaderHash(ByteView headerData, ByteView storedHash) {
    if (!KDBXParser::constantTimeEquals(crypto::sha256(headerData), storedHash)) {
        throw ParseError(ParseErrorCode::invalidSignature);
    }
}

// The first test of the derived keys. The plain hash has matched by then, so a mismatch points to
// the composite key, or to a header altered along with its hash.
void checkHeaderHMAC(ByteView headerData, ByteView storedHMAC, ByteView hmacKey) {
    const SecureBytes key = KDBXCrypto::blockHMACKey(headerHMACIndex, hmacKey);
    if (!KDBXParser::constantTimeEquals(crypto::hmac(crypto::HashKind::sha256, key, headerData), storedHMAC)) {
        throw CryptoError(CryptoErrorCode::hmacMismatch);
    }
}

// The whole payload's plaintext, for a payload already at hand.
Bytes decryptPayload(ByteView encrypted, const KDBXParser::Header& header, ByteView cipherKey) {
    switch (resolveOuterCipher(header.cipherID)) {
        case KDBXOuterCipher::aes256CBC: return KDBXCrypto::decryptAES256CBC(encrypted, cipherKey, header.encryptionIV);
        case KDBXOuterCipher::chacha20: return KDBXCrypto::decryptChaCha20(encrypted, cipherKey, header.encryptionIV);
        case KDBXOuterCipher::twofish256CBC:
            // Twofish reports failure by its own exception type, translated here so that callers
            // meet the same CryptoError as for the other ciphers.
            try {
                return TwofishCBC::decrypt(encrypted, cipherKey, header.encryptionIV);
            } catch (const TwofishError&) {
                throw CryptoError(CryptoErrorCode::decryptionFailed);
            }
    }
    throw CryptoError(CryptoErrorCode::decryptionFailed);
}

// Inflates when the flags say gzip; a payload that does not inflate may still hold an
// uncompressed inner header followed by compressed or plain XML.
void splitPayload(Bytes& payload, KDBXParser::DecryptedPayload& out) {
    // Only the value 1 counts as gzip; with another value the payload is read as it stands.
    const bool compressed = out.header.compressionFlags == 1;
    bool inflated = false;
    if (compressed) {
        try {
            Bytes inflatedPayload = KDBXCrypto::gzipDecompress(payload);
            // The compressed bytes are plaintext too, so they are wiped before the assignment
            // replaces their buffer.
            wipe(payload);
            payload = std::move(inflatedPayload);
            inflated = true;
        } catch (const CryptoError&) {
        }
    }
    KDBXParser::ByteReader reader(payload);
    KDBXParser::InnerHeader inner = KDBXParser::readInnerHeader(reader);
    if (reader.atEnd() && inner.innerStreamID == 0 && inner.innerStreamKey.empty()) {
        // Not a header after all: what it seemed to hold is part of the document.
        reader.seek(0);
        KDBXParser::wipeInnerHeader(inner);
        inner.unknownInnerHeaderFields.clear();
    }
    // Where the document starts: just past the inner header, or 0 when the reader was set back.
    const std::size_t offset = reader.offset();
    ByteView xml = payload;
    xml = xml.subspan(offset);
    bool takePayload = true;
    // The second layout: the header was plain, so only the bytes after it are tried as gzip. If
    // that fails as well, they are accepted only when they look like XML; otherwise the gzip error
    // goes on to the caller.
    if (compressed && !inflated) {
        try {
            out.xml = KDBXCrypto::gzipDecompress(xml);
            takePayload = false;
        } catch (const CryptoError&) {
            if (!KDBXParser::looksLikeXML(xml)) throw;
        }
    }
    if (takePayload) {
        // The document is the payload's tail: shift it down in place rather than copy it.
        const std::size_t length = payload.size() - offset;
        if (offset > 0) {
            std::memmove(payload.data(), payload.data() + offset, length);
            // The move leaves old bytes in the tail, and resize would put them out of reach
            // without erasing them.
            secureZero(payload.data() + length, offset);
            payload.resize(length);
        }
        out.xml = std::move(payload);
        // Gives the moved-from buffer a definite empty state, as the caller still wipes it.
        payload.clear();
    }
    out.header.innerStreamID = inner.innerStreamID;
    out.header.innerStreamKey = std::move(inner.innerStreamKey);
    out.header.innerHeaderBinaryFields = std::move(inner.innerHeaderBinaryFields);
    out.header.unknownInnerHeaderFields = std::move(inner.unknownInnerHeaderFields);
}

}  // namespace

// SHA-512 over the 8-byte index followed by the base key, so the same data at another index gets
// another MAC.
SecureBytes KDBXCrypto::blockHMACKey(std::uint64_t index, ByteView hmacKey) {
    SecureBytes buffer(8);
    KDBXParser::storeUInt64(buffer.data(), index);
    buffer.insert(buffer.end(), hmacKey.begin(), hmacKey.end());
    return crypto::sha512<SecureBytes>(buffer);
}

// A block is a 32-byte MAC, a 4-byte length and the data. The returned view points into the
// reader's bytes and is given out only once the MAC has matched. Empty data marks the end of the
// stream, and that last block is verified like the others, so a cut file does not pass for a
// complete one.
ByteView KDBXParser::readHMACBlock(ByteReader& reader, std::uint64_t index, ByteView hmacKey) {
    if (reader.remaining() < 32) throw ParseError(ParseErrorCode::truncatedFile);
    ByteView storedMAC = reader.readView(32);
    ByteView lengthBytes = reader.readView(4);
    const std::uint32_t length = loadUInt32(lengthBytes.data());
    // A length with the top bit set, 2 GiB or more, is refused before the data is read.
    if (length >= 0x80000000U) throw ParseError(ParseErrorCode::truncatedFile);
    ByteView data = reader.readView(length);
    std::uint8_t indexBytes[8];
    storeUInt64(indexBytes, index);
    const SecureBytes blockKey = KDBXCrypto::blockHMACKey(index, hmacKey);
    crypto::Hmac mac(crypto::HashKind::sha256, blockKey);
    // The MAC covers index, length and data in this order. With the index included, swapped or
    // dropped blocks fail even when their own bytes are intact.
    mac.update(ByteView(indexBytes, 8)).update(lengthBytes).update(data);
    if (!constantTimeEquals(mac.finish(), storedMAC)) throw ParseError(ParseErrorCode::invalidBlockHMAC);
    return data;
}

Bytes KDBXParser::readHMACBlockStream(ByteReader& reader, ByteView hmacKey) {
    Bytes output;
    // The blocks cannot hold more than what is left of the file.
    output.reserve(reader.remaining());
    // The index must rise by one per block from 0, as it goes into both the block's key and its
    // MAC.
    for (std::uint64_t index = 0;; ++index) {
        ByteView data = readHMACBlock(reader, index, hmacKey);
        if (data.empty()) return output;
        output.insert(output.end(), data.begin(), data.end());
    }
}

KDBXParser::InnerHeader KDBXParser::readInnerHeader(ByteReader& reader) {
    InnerHeader inner;
    try {
        // Each case has to consume exactly the field's length, or the next field would be read
        // from the wrong place. A repeated stream ID or key replaces the earlier one, while
        // binaries and unknown fields add up in file order.
        readFieldList(reader, FieldLengthSize::fourBytes, false, [&](std::uint8_t id, std::uint32_t length) {
            switch (static_cast<InnerHeaderField>(id)) {
                case InnerHeaderField::innerRandomStreamID: inner.innerStreamID = reader.readUInt32Field(length); break;
                case InnerHeaderField::innerRandomStreamKey: {
                    ByteView key = reader.readView(length);
                    inner.innerStreamKey.assign(key.begin(), key.end());
                    break;
                }
                case InnerHeaderField::binary: {
                    const ByteView binary = reader.readView(length);
                    inner.innerHeaderBinaryFields.emplace_back(binary.begin(), binary.end());
                    break;
                }
                default: inner.unknownInnerHeaderFields.push_back({id, wipingCopy(reader.readView(length))}); break;
            }
        });
    } catch (...) {
        // Keys and binaries read before the failure are wiped before the exception goes on.
        wipeInnerHeader(inner);
        throw;
    }
    return inner;
}

// Wipes contents only: the lists keep their number of entries and the stream ID stays as it was.
void KDBXParser::wipeInnerHeader(InnerHeader& header) noexcept {
    for (SecureBytes& binary : header.innerHeaderBinaryFields) wipe(binary);
    for (UnknownHeaderField& field : header.unknownInnerHeaderFields) wipe(field.data);
    wipe(header.innerStreamKey);
}

bool KDBXParser::looksLikeXML(ByteView bytes) noexcept {
    auto startsWith = [](ByteView b, std::string_view prefix) {
        const ByteView p = view(prefix);
        // The size test comes first because std::equal would otherwise read past the end of short
        // input.
        return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
    };
    // A UTF-8 byte order mark is the only thing skipped; leading white space or empty input gives
    // false.
    if (startsWith(bytes, "\xEF\xBB\xBF")) bytes = bytes.subspan(3);
    return startsWith(bytes, "<?xml") || startsWith(bytes, "<KeePassFile");
}

namespace {

// The outer header read and proven with the key; the reader is left at the first block.
// The outer header read and checked against its hash; returns its stored HMAC, the reader
// left at the first block.
ByteView readPlainHeader(ByteView file, KDBXParser::ByteReader& reader, KDBXParser::Header& header) {
    const KDBXParser::FileVersion version = KDBXParser::readSignatureAndVersion(reader);
    if (version.kind() != KDBXParser::FileVersion::Kind::kdbx4) throw ParseError::unsupportedVersion(3);
    header = KDBXParser::readOuterHeader(reader);
    // Set after the assignment above, which replaces the whole header.
    header.formatVersion = version;
    // Hash and HMAC cover the file from its first byte, signature included, to the header's end.
    // The copy must be taken before they are read, as that moves the offset: for a header of 253
    // bytes the hash starts at 253, the HMAC at 285 and the first block at 317.
    header.headerData.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(reader.offset()));
    ByteView storedHash = reader.readView(32);
    ByteView storedHMAC = reader.readView(32);
    checkHeaderHash(header.headerData, storedHash);
    return storedHMAC;
}

// The HMAC can only be checked last, since its key comes out of the derivation, which in turn
// needs the parameters and the seed from the header.
DerivedKeys openOuterHeader(ByteView file, KDBXParser::ByteReader& reader, KDBXParser::Header& header, ByteView compositeKey,
                            const KDFExecutionPolicy& policy) {
    const ByteView storedHMAC = readPlainHeader(file, reader, header);
    const SecureBytes transformedKey = KDBXCrypto::deriveKey(compositeKey, header.kdfParameters, policy);
    DerivedKeys keys = deriveKeys(header.masterSeed, transformedKey);
    checkHeaderHMAC(header.headerData, storedHMAC, keys.hmacKey);
    return keys;
}

// The plaintext of the leading whole cipher blocks of a payload that goes on.
SecureBytes decryptPrefix(ByteView encrypted, const KDBXParser::Header& header, ByteView cipherKey) {
    // Copies into wiping storage and erases the ordinary buffer the cipher call returned.
    const auto secure = [](Bytes&& plain) {
        SecureBytes out(plain.begin(), plain.end());
        wipe(plain);
        return out;
    };
    // CBC works on whole blocks, so 100 bytes give 96 here and the other 4 wait for a longer
    // prefix. ChaCha20 is a stream cipher and takes every byte.
    const ByteView blocks = encrypted.first(encrypted.size() / 16 * 16);
    switch (resolveOuterCipher(header.cipherID)) {
        case KDBXOuterCipher::chacha20: return secure(KDBXCrypto::decryptChaCha20(encrypted, cipherKey, header.encryptionIV));
        case KDBXOuterCipher::aes256CBC: {
            // The prefix may stop anywhere in the payload, so its last block cannot be expected to
            // hold padding, as the whole-payload decryption would.
            auto plain = crypto::aes256CbcDecryptBlocks(blocks, cipherKey, header.encryptionIV);
            if (!plain) throw CryptoError(CryptoErrorCode::decryptionFailed);
            return secure(std::move(*plain));
        }
        case KDBXOuterCipher::twofish256CBC: {
            // The XOR below reads 16 bytes of the IV for the first block, so another length must
            // not get there.
            if (header.encryptionIV.size() != 16) throw CryptoError(CryptoErrorCode::decryptionFailed);
            SecureBytes out;
            out.reserve(blocks.size());
            ByteView previous = header.encryptionIV;
            try {
                for (std::size_t at = 0; at < blocks.size(); at += 16) {
                    Bytes block = TwofishBlock::decrypt(blocks.subspan(at, 16), cipherKey);
                    // CBC done by hand: each decrypted block is combined with the ciphertext block
                    // before it, and the first one with the IV.
                    for (std::size_t i = 0; i < 16; ++i) out.push_back(block[i] ^ previous[i]);
                    wipe(block);
                    previous = blocks.subspan(at, 16);
                }
            } catch (const TwofishError&) {
                throw CryptoError(CryptoErrorCode::decryptionFailed);
            }
            return out;
        }
    }
    throw CryptoError(CryptoErrorCode::decryptionFailed);
}

// The length of a complete inner header at the start of the data; 0 while it goes on.
std::size_t innerHeaderLength(ByteView data) {
    std::size_t offset = 0;
    // A field is a 1-byte ID, a 4-byte length and the data. A 4-byte stream ID, a 64-byte key and
    // an empty end field make 9 + 69 + 5 = 83. A complete header has at least 5 bytes, so 0 is
    // free to mean incomplete.
    while (data.size() - offset >= 5) {
        const std::uint8_t id = data[offset];
        const std::uint32_t length = KDBXParser::loadUInt32(data.data() + offset + 1);
        // Compared by subtraction, so that a huge length cannot wrap a sum around; the loop
        // condition guarantees the 5 bytes taken off.
        if (data.size() - offset - 5 < length) return 0;
        offset += 5 + length;
        // The field with ID 0 closes the header, and its own data belongs to the length returned.
        if (id == 0) return offset;
    }
    return 0;
}

// Inflates the front of a gzip or zlib stream only until a complete inner header is out.
// Empty when the input ends first or does not inflate.
std::optional<SecureBytes> inflatedInnerHeader(ByteView compressed) {
    z_stream stream{};
    // Its window holds the last 32 KiB inflated, the document's start among them.
    KDBXCrypto::useZeroingMemory(stream);
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
    // The zeroing allocator has to be set before this call, which already allocates.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    // zlib counts input in 32 bits; what lies beyond is left out, and the header is expected well
    // before it.
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT32_MAX));
    SecureBytes out;
    std::optional<SecureBytes> result;
    constexpr std::size_t step = 64 << 10;
    for (;;) {
        const std::size_t before = out.size();
        // Gives up without a result rather than let the output grow past the limit.
        if (before + step > KDBXCrypto::maxInflatedSize) break;
        out.resize(before + step);
        stream.next_out = out.data() + before;
        stream.avail_out = static_cast<uInt>(step);
        const int status = inflate(&stream, Z_NO_FLUSH);
        // Keeps only what was written: with 65536 bytes before and 60000 of the new 65536 unused,
        // 71072 remain.
        out.resize(before + step - stream.avail_out);
        if (const std::size_t length = innerHeaderLength(out)) {
            // Drops the document text that was inflated along with the header.
            out.resize(length);
            result = std::move(out);
            break;
        }
        // Stops on the stream's end or an error, or when the input is used up with output space to
        // spare. A full output buffer means that more may be waiting even without input, so the
        // loop goes on.
        if (status != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) break;
    }
    // The loop leaves by break rather than return, so that zlib's state is released here on each
    // of those ways out.
    inflateEnd(&stream);
    return result;
}

}  // namespace

// Joins what next() has still to hand out, which is the whole payload only if no piece was taken
// before. The guard wipes the joined bytes if a later block or the padding fails, until keep()
// releases them to the caller.
Bytes KDBXParser::PayloadPieces::rest() {
    Bytes joined;
    WipeGuard guard(joined);
    // Never more than the bound: the buffer is not moved, so no copy is released unwiped.
    joined.reserve(sizeBound());
    for (ByteView piece = next(); !piece.empty(); piece = next()) joined.insert(joined.end(), piece.begin(), piece.end());
    guard.keep();
    return joined;
}

// What next() must remember between calls. Header and keys are set once by the constructor;
// start() resets the reading position and the cipher for each pass.
struct KDBXParser::KDBX4PayloadPieces::State {
    explicit State(ByteView f) : file(f), reader(f) {}
    ByteView file;
    ByteReader reader;
    std::size_t firstBlock = 0;
    Header header;
    DerivedKeys keys;
    std::unique_ptr<KDBXCrypto::PayloadDecryptor> decryptor;
    // A cipher that cannot be set up fails where the whole payload's decryption would: after
    // every block was verified.
    std::exception_ptr setupError;
    std::uint64_t index = 0;
    // The verified ciphertext of the current block not decrypted yet.
    ByteView pending;
    bool ended = false;
    // Reused for each piece: the view that next() returns points in here and holds only until the
    // following call.
    SecureBytes piece;
    std::size_t handedOut = 0;

    // Rewinds without deriving the keys again. Reader, index and decryptor go back together: block
    // 0 verifies only with index 0, and the cipher state depends on all the ciphertext before it.
    void start() {
        reader.seek(firstBlock);
        index = 0;
        pending = {};
        ended = false;
        handedOut = 0;
        setupError = nullptr;
        decryptor.reset();
        try {
            decryptor = std::make_unique<KDBXCrypto::PayloadDecryptor>(resolveOuterCipher(header.cipherID),
                                                                       keys.cipherKey, header.encryptionIV);
        } catch (...) {
            setupError = std::current_exception();
        }
    }
};

KDBXParser::KDBX4PayloadPieces::KDBX4PayloadPieces(ByteView file, ByteView compositeKey,
                                                   const KDFExecutionPolicy& policy)
    : state_(std::make_unique<State>(file)) {
    state_->keys = openOuterHeader(file, state_->reader, state_->header, compositeKey, policy);
    // openOuterHeader leaves the reader at the first block, so the offset is taken between it and
    // start(), which seeks there.
    state_->firstBlock = state_->reader.offset();
    state_->start();
}

// Defined here because unique_ptr needs the complete State to delete it.
KDBXParser::KDBX4PayloadPieces::~KDBX4PayloadPieces() = default;

// The caller may move the header out, but only when done with restart(), which reads the cipher ID
// and the IV from this same object.
KDBXParser::Header& KDBXParser::KDBX4PayloadPieces::header() { return state_->header; }

// Each turn decrypts a slice of the verified block, verifies the next block, or finishes the
// cipher at the end block. A block of 150000 bytes goes through as slices of 65536, 65536 and
// 18928. An empty result means the end.
ByteView KDBXParser::KDBX4PayloadPieces::next() {
    State& s = *state_;
    for (;;) {
        if (s.ended) return {};
        s.piece.clear();
        if (!s.pending.empty()) {
            const ByteView slice = s.pending.first(std::min(s.pending.size(), KDBXCrypto::PayloadDecryptor::slice));
            s.pending = s.pending.subspan(slice.size());
            if (s.decryptor) s.decryptor->update(slice, s.piece);
        } else {
            const ByteView block = readHMACBlock(s.reader, s.index++, s.keys.hmacKey);
            if (!block.empty()) {
                s.pending = block;
                continue;
            }
            // Set before anything below can throw, so a call after a failure returns empty instead
            // of reading past the end block.
            s.ended = true;
            if (s.setupError) std::rethrow_exception(s.setupError);
            s.decryptor->finish(s.piece);
        }
        // The cipher may hold bytes back and give nothing for a slice. Such an empty piece is not
        // returned, as callers would take it for the end.
        if (!s.piece.empty()) {
            s.handedOut += s.piece.size();
            return s.piece;
        }
    }
}

void KDBXParser::KDBX4PayloadPieces::restart() { state_->start(); }

// Counts all bytes after the outer header, block MACs and lengths included, so it lies above the
// plaintext size.
std::size_t KDBXParser::KDBX4PayloadPieces::sizeBound() const { return state_->file.size() - state_->firstBlock; }

std::size_t KDBXParser::KDBX4PayloadPieces::handedOut() const { return state_->handedOut; }

KDBXParser::DecryptedKDBX4 KDBXParser::decryptKDBX4(ByteView file, ByteView compositeKey,
                                                    const KDFExecutionPolicy& policy) {
    KDBX4PayloadPieces pieces(file, compositeKey, policy);
    DecryptedKDBX4 out;
    out.payload = pieces.rest();
    out.header = std::move(pieces.header());
    return out;
}

// Decrypts growing prefixes until the inner header is whole. On that early return the blocks
// further on are neither verified nor decrypted; a caller who needs the whole payload proven has
// to read it.
KDBXParser::Header KDBXParser::readKDBX4Header(ByteView file, ByteView compositeKey, const KDFExecutionPolicy& policy) {
    ByteReader reader(file);
    Header header;
    const DerivedKeys keys = openOuterHeader(file, reader, header, compositeKey, policy);
    const bool compressed = header.compressionFlags == 1;
    Bytes encrypted;
    std::size_t triedAt = 0;
    for (std::uint64_t index = 0;; ++index) {
        const ByteView block = readHMACBlock(reader, index, keys.hmacKey);
        const bool ended = block.empty();
        encrypted.insert(encrypted.end(), block.begin(), block.end());
        if (ended) {
            // The whole payload is at hand: the ordinary split handles every layout.
            Bytes payload = decryptPayload(encrypted, header, keys.cipherKey);
            DecryptedPayload split = splitKDBX4(DecryptedKDBX4{std::move(header), std::move(payload)});
            // Only the header is wanted: the document goes, wiped.
            wipe(split.xml);
            // The explicit move is needed because a member of a local variable would be copied on
            // return.
            return std::move(split.header);
        }
        // Try again each time the payload read so far has doubled.
        if (encrypted.size() < 2 * triedAt) continue;
        // With blocks of 1 MiB the tries come at 1, 2, 4 and 8 MiB. Each starts again from the
        // first byte, and doubling keeps the sum, here 15 MiB, under twice the last try.
        triedAt = encrypted.size();
        SecureBytes plain = decryptPrefix(encrypted, header, keys.cipherKey);
        std::optional<SecureBytes> inner;
        if (compressed) {
            // A payload flagged as gzip that does not inflate gives nothing at each try and so
            // reaches the full split above, with its fallbacks.
            inner = inflatedInnerHeader(plain);
        } else if (const std::size_t length = innerHeaderLength(plain)) {
            inner = SecureBytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
        }
        if (!inner) continue;
        ByteReader innerReader(*inner);
        InnerHeader fields = readInnerHeader(innerReader);
        header.innerStreamID = fields.innerStreamID;
        header.innerStreamKey = std::move(fields.innerStreamKey);
        header.innerHeaderBinaryFields = std::move(fields.innerHeaderBinaryFields);
        header.unknownInnerHeaderFields = std::move(fields.unknownInnerHeaderFields);
        // The same check as in splitKDBX4, so both ways refuse the same stream IDs.
        checkInnerStreamID(header.innerStreamID);
        return header;
    }
}

// Works without a key, so the header is checked against its hash but not its HMAC, and the inner
// header's fields stay unset.
KDBXParser::Header KDBXParser::readKDBX4OuterHeader(ByteView file) {
    ByteReader reader(file);
    Header header;
    (void)readPlainHeader(file, reader, header);
    return header;
}

// Finds how much of the file holds whole blocks with at least the wanted number of ciphertext
// bytes, without a key and so without checking MACs. For 100000 bytes and blocks of 65536 it takes
// two, ending 131144 bytes past the first block's start; for 0 it ends at that start.
std::size_t KDBXParser::kdbx4PrefixLength(ByteView file, std::size_t payloadBytes) {
    ByteReader reader(file);
    Header header;
    (void)readPlainHeader(file, reader, header);
    std::size_t payload = 0;
    while (payload < payloadBytes) {
        // What does not frame as a block is left to the reading that follows.
        if (reader.remaining() < 36) return file.size();
        // Looks past the 32-byte MAC at the length without moving the reader, which advances only
        // once the block is known to fit.
        const std::uint32_t length = loadUInt32(file.data() + reader.offset() + 32);
        if (length >= 0x80000000U || reader.remaining() - 36 < length) return file.size();
        reader.readView(36 + std::size_t{length});
        // The end block has already been read, so it is part of the prefix.
        if (length == 0) break;
        payload += length;
    }
    return reader.offset();
}

// Accepts 0, 2 and 3; another ID, 1 for instance, is thrown with its value.
void KDBXParser::checkInnerStreamID(std::uint32_t stream) {
    if (stream != 0 && stream != 2 && stream != 3) throw ParseError::unsupportedProtectedFieldStream(stream);
}

KDBXParser::DecryptedPayload KDBXParser::splitKDBX4(DecryptedKDBX4&& decrypted) {
    DecryptedPayload out;
    out.header = std::move(decrypted.header);
    Bytes& payload = decrypted.payload;
    try {
        splitPayload(payload, out);
    } catch (...) {
        wipe(payload);
        throw;
    }
    // After a move the payload is empty, but when the document was inflated from behind a plain
    // header, the compressed plaintext is still in it.
    wipe(payload);
    checkInnerStreamID(out.header.innerStreamID);
    return out;
}

KDBXParser::DecryptedPayload KDBXParser::readKDBX4Payload(ByteView file, ByteView compositeKey,
                                                          const KDFExecutionPolicy& policy) {
    return splitKDBX4(decryptKDBX4(file, compositeKey, policy));
}

}  // namespace tessaly
