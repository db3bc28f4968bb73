/*
 * Turns a KDBX 3 file and a composite key into the document's XML. The header gives the seeds and
 * the round count from which the master key is derived, and the payload is then decrypted slice by
 * slice. Data is pulled from the far end: next() asks the block joiner, which asks State::fill()
 * for plaintext, which feeds ciphertext to the decryptor. The start bytes are compared before the
 * first block is read, which is where a wrong key shows. Decompression comes last, on the joined
 * content.
 */
#include "Tessaly/kdbx/Gzip.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/model/HexPairs.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace tessaly {

namespace {

using KDBXCrypto::CryptoError;
using KDBXCrypto::CryptoErrorCode;
using KDBXParser::ParseError;
using KDBXParser::ParseErrorCode;

// These are the ids stored in the file, so the numbers must not change.
enum class LegacyHeaderField : std::uint8_t {
    endOfHeader = 0,
    cipherID = 2,
    compressionFlags = 3,
    masterSeed = 4,
    transformSeed = 5,
    transformRounds = 6,
    encryptionIV = 7,
    protectedStreamKey = 8,
    streamStartBytes = 9,
    innerRandomStreamID = 10,
};

// A failed decryption here almost always means a wrong key: it is told as such.
template <class Step>
decltype(auto) legacyStep(Step&& step) {
    try {
        return step();
    } catch (const CryptoError& error) {
        // The code is the one start() throws when the start bytes differ, so a wrong key looks the
        // same to the caller whether the padding or the comparison reveals it. Other errors pass
        // through unchanged.
        if (error.code() == CryptoErrorCode::decryptionFailed) {
            throw ParseError(ParseErrorCode::invalidStreamStartBytes);
        }
        throw;
    }
}

}  // namespace

KDBXParser::LegacyHeader KDBXParser::readLegacyHeader(ByteView file) {
    ByteReader reader(file);
    // Checked before the fields are read, since the list below is parsed with two-byte lengths.
    if (readSignatureAndVersion(reader).kind() == FileVersion::Kind::kdbx4) throw ParseError::unsupportedVersion(4);
    LegacyHeader header;
    readFieldList(reader, FieldLengthSize::twoBytes, true, [&](std::uint8_t id, std::uint32_t length) {
        switch (static_cast<LegacyHeaderField>(id)) {
            case LegacyHeaderField::compressionFlags: header.compressionFlags = reader.readUInt32Field(length); break;
            case LegacyHeaderField::innerRandomStreamID:
                header.innerRandomStreamID = reader.readUInt32Field(length);
                break;
            case LegacyHeaderField::transformRounds: {
                ByteView field = reader.readView(length);
                // loadUInt64 gets a bare pointer, so the length has to be checked here. Of a
                // longer field the first eight bytes count.
                if (field.size() < 8) throw ParseError(ParseErrorCode::truncatedFile);
                header.transformRounds = loadUInt64(field.data());
                break;
            }
            case LegacyHeaderField::cipherID: header.cipherID = reader.readBytes(length); break;
            case LegacyHeaderField::masterSeed: header.masterSeed = reader.readBytes(length); break;
            case LegacyHeaderField::transformSeed: header.transformSeed = reader.readBytes(length); break;
            case LegacyHeaderField::encryptionIV: header.encryptionIV = reader.readBytes(length); break;
            case LegacyHeaderField::protectedStreamKey: {
                ByteView key = reader.readView(length);
                header.protectedStreamKey.assign(key.begin(), key.end());
                break;
            }
            case LegacyHeaderField::streamStartBytes: header.streamStartBytes = reader.readBytes(length); break;
            // An unknown field still has to be stepped over, or the next one would be read from
            // the middle of it.
            default: reader.skip(length); break;
        }
    });
    // The reader now stands at the first byte of ciphertext; headerData keeps what lies before it,
    // signature included.
    header.payloadOffset = reader.offset();
    header.headerData.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header.payloadOffset));
    return header;
}

SecureBytes KDBXParser::deriveLegacyMasterKey(ByteView compositeKey, const LegacyHeader& header) {
    const std::uint64_t rounds = header.transformRounds;
    // The count comes straight from the file and sets how long the derivation runs, so it is
    // bounded before any work is done.
    if (rounds == 0 || rounds > 100000000) {
        throw ParseError::kdfParameterOutOfRange("rounds " + std::to_string(rounds) + " not in 1...100000000");
    }
    const SecureBytes transformed = KDBXCrypto::aesKDF(compositeKey, header.transformSeed, rounds);
    // The order matters: the key is the SHA-256 of the master seed followed by the transformed
    // key.
    SecureBytes buffer(header.masterSeed.begin(), header.masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    return crypto::sha256<SecureBytes>(buffer);
}

namespace {

// The hashed blocks of a content stream, verified as its bytes come in: each block's data is
// handed out whole once its hash matches, never before. Only the block being read is held.
class HashedBlockJoiner {
public:
    // Appends the next bytes of the stream to `into`, possibly none; false once there are no
    // more. It throws its own errors.
    using Fill = std::function<bool(SecureBytes&)>;
    explicit HashedBlockJoiner(Fill fill) : fill_(std::move(fill)) {}

    // Makes `count` bytes past the read position available; false when the stream ends first.
    bool ensure(std::size_t count) {
        // A fill may append nothing, so the loop ends on enough bytes or on the end of the stream,
        // not on a lack of growth.
        while (buffer_.size() - position_ < count && !streamEnded_) {
            // Erasing moves the unread bytes to the front, and appending may reallocate. Views
            // from peek() are therefore stale after an ensure() that had to read, and next() peeks
            // anew each time.
            if (position_ > 0) {
                // What was read goes; the allocator zeroes the storage when it is released.
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
                position_ = 0;
            }
            if (!fill_(buffer_)) streamEnded_ = true;
        }
        return buffer_.size() - position_ >= count;
    }
    // Does no check of its own: ensure() must have succeeded for at least this count.
    ByteView peek(std::size_t count) const { return ByteView(buffer_).subspan(position_, count); }
    void skip(std::size_t count) { position_ += count; }

    // The next block's data, valid until the next call; empty after the last block, once the
    // stream was read to its end. Throws ParseError for a block that is cut short or does not
    // match its hash, after reading the stream to its end: its own errors come first.
    ByteView next() {
        if (ended_) return {};
        if (!ensure(4)) fail(ParseErrorCode::truncatedFile);
        // A block is a 4-byte index, a 32-byte hash, a 4-byte length at offset 36 and the data
        // from offset 40. The index must count up from 0, so a dropped, repeated or swapped block
        // is noticed even where its hash is right.
        if (KDBXParser::loadUInt32(peek(4).data()) != expected_) fail(ParseErrorCode::invalidLegacyBlockHash);
        if (!ensure(40)) fail(ParseErrorCode::truncatedFile);
        const auto length = static_cast<std::int32_t>(KDBXParser::loadUInt32(peek(40).data() + 36));
        // The length is read as signed: 0xFFFFFFFF becomes -1 and is refused here, before it could
        // turn into a huge size.
        if (length < 0) fail(ParseErrorCode::truncatedFile);
        if (length == 0) {
            static const std::uint8_t zeros[32] = {};
            // The closing block has no data, and its hash field must be 32 zero bytes rather than
            // the hash of an empty input.
            if (!KDBXParser::constantTimeEquals(peek(40).subspan(4, 32), ByteView(zeros, 32))) {
                fail(ParseErrorCode::invalidLegacyBlockHash);
            }
            skip(40);
            ended_ = true;
            // Reading on to the end makes the decryptor finish, so its padding check also runs
            // when the closing block comes early.
            drain();
            return {};
        }
        const std::size_t size = 40 + static_cast<std::size_t>(length);
        // The buffer grows with what the stream delivers, not with the length claimed: a block
        // that claims 2 GB in a small file ends as truncated without such an allocation.
        if (!ensure(size)) fail(ParseErrorCode::truncatedFile);
        const ByteView block = peek(size);
        const ByteView data = block.subspan(40);
        // The hash covers the data alone, not the index or the length.
        if (!KDBXParser::constantTimeEquals(crypto::sha256(data), block.subspan(4, 32))) {
            fail(ParseErrorCode::invalidLegacyBlockHash);
        }
        // Moves the read position but leaves the bytes in place, which is why the returned view
        // holds until the next call.
        skip(size);
        ++expected_;
        return data;
    }

private:
    // Reads what is left of the stream, wiping it.
    void drain() {
        // A separate buffer, emptied before each fill, keeps the rest of a long stream from piling
        // up in memory.
        SecureBytes rest;
        while (!streamEnded_) {
            rest.clear();
            if (!fill_(rest)) streamEnded_ = true;
        }
    }
    [[noreturn]] void fail(ParseErrorCode code) {
        // An error thrown while draining replaces this one: a bad block in a payload that also
        // fails to decrypt is reported as invalidStreamStartBytes.
        drain();
        throw ParseError(code);
    }

    Fill fill_;
    SecureBytes buffer_;
    std::size_t position_ = 0;
    bool streamEnded_ = false;
    bool ended_ = false;
    std::uint32_t expected_ = 0;
};

}  // namespace

Bytes KDBXParser::readHashedBlockStream(ByteView bytes) {
    bool given = false;
    HashedBlockJoiner joiner([&](SecureBytes& into) {
        // The whole input goes over in the first call; the second one reports the end.
        if (given) return false;
        given = true;
        into.insert(into.end(), bytes.begin(), bytes.end());
        return true;
    });
    // The blocks cannot outgrow the stream: the output never moves, and a stream that fails
    // is wiped before it goes.
    Bytes result;
    // Wipes the partly joined plaintext if a later block throws; keep() calls that off once the
    // last block has passed.
    WipeGuard guard(result);
    result.reserve(bytes.size());
    for (ByteView data = joiner.next(); !data.empty(); data = joiner.next()) result.insert(result.end(), data.begin(), data.end());
    guard.keep();
    return result;
}

// The joiner's callback captures this State, so it must stay at one address, which the heap
// allocation gives it. The ciphertext is a view into the caller's file, which must outlive it.
struct KDBXParser::KDBX3ContentPieces::State {
    ByteView ciphertext;
    std::size_t position = 0;
    Header header;
    KDBXOuterCipher cipher = KDBXOuterCipher::aes256CBC;
    SecureBytes masterKey;
    Bytes streamStartBytes;
    std::unique_ptr<KDBXCrypto::PayloadDecryptor> decryptor;
    bool decrypted = false;
    std::optional<HashedBlockJoiner> joiner;
    std::size_t handedOut = 0;

    // The next slice of plaintext; false once the ciphertext and its padding are through.
    bool fill(SecureBytes& into) {
        if (decrypted) return false;
        // Once the slices are used up, one more call lets the decryptor check the padding and
        // append its tail. It returns true because that tail still has to be read; the call after
        // it returns false.
        if (position == ciphertext.size()) {
            legacyStep([&] { decryptor->finish(into); });
            decrypted = true;
            return true;
        }
        const std::size_t length = std::min(ciphertext.size() - position, KDBXCrypto::PayloadDecryptor::slice);
        const ByteView slice = ciphertext.subspan(position, length);
        position += slice.size();
        legacyStep([&] { decryptor->update(slice, into); });
        return true;
    }

    // Begins a pass from the first ciphertext byte, for the constructor and for restart(). The
    // master key is kept, so a second pass skips the costly derivation. It reads the IV from
    // header, which must not have been moved out before.
    void start() {
        position = 0;
        decrypted = false;
        handedOut = 0;
        joiner.reset();
        decryptor.reset();
        decryptor = legacyStep([&] {
            return std::make_unique<KDBXCrypto::PayloadDecryptor>(cipher, masterKey, header.encryptionIV);
        });
        joiner.emplace([this](SecureBytes& into) { return fill(into); });
        const std::size_t startLength = streamStartBytes.size();
        // The start bytes lead the plaintext, ahead of the first block. With a wrong key they come
        // out different, or the decryption itself fails.
        if (!joiner->ensure(startLength) || !constantTimeEquals(joiner->peek(startLength), streamStartBytes)) {
            throw ParseError(ParseErrorCode::invalidStreamStartBytes);
        }
        joiner->skip(startLength);
    }
};

KDBXParser::KDBX3ContentPieces::KDBX3ContentPieces(ByteView file, ByteView compositeKey)
    : state_(std::make_unique<State>()) {
    LegacyHeader legacy = readLegacyHeader(file);
    const std::uint32_t stream = legacy.innerRandomStreamID;
    // The stream and cipher checks come before the key derivation, so an unsupported file is
    // refused without running up to 100000000 rounds.
    if (stream != 0 && stream != 2 && stream != 3) throw ParseError::unsupportedProtectedFieldStream(stream);
    const auto cipher = outerCipherFromID(legacy.cipherID);
    if (!cipher || *cipher == KDBXOuterCipher::chacha20) {
        throw CryptoError::unsupportedCipher(lowercaseHex(legacy.cipherID));
    }
    State& s = *state_;
    s.cipher = *cipher;
    s.masterKey = legacyStep([&] { return deriveLegacyMasterKey(compositeKey, legacy); });
    s.ciphertext = file.subspan(legacy.payloadOffset);
    // From here on legacy is emptied by moves. The derivation above needs its masterSeed and the
    // cipher error its cipherID, so both have to come first.
    s.streamStartBytes = std::move(legacy.streamStartBytes);

    Header& header = s.header;
    header.formatVersion = FileVersion::kdbx3_1();
    header.cipherID = std::move(legacy.cipherID);
    header.compressionFlags = legacy.compressionFlags;
    header.masterSeed = std::move(legacy.masterSeed);
    header.encryptionIV = std::move(legacy.encryptionIV);
    header.headerData = std::move(legacy.headerData);
    header.innerStreamID = legacy.innerRandomStreamID;
    header.innerStreamKey = std::move(legacy.protectedStreamKey);
    // Has to be last, as it uses the cipher, key, ciphertext, IV and start bytes set above. A
    // wrong key thus makes the constructor throw.
    s.start();
}

// Defined here because the unique_ptr needs the complete State to delete it.
KDBXParser::KDBX3ContentPieces::~KDBX3ContentPieces() = default;

KDBXParser::Header& KDBXParser::KDBX3ContentPieces::header() { return state_->header; }

ByteView KDBXParser::KDBX3ContentPieces::next() {
    const ByteView data = state_->joiner->next();
    // Counts block data without the 40-byte block headers; restart() sets it back to zero.
    state_->handedOut += data.size();
    return data;
}

void KDBXParser::KDBX3ContentPieces::restart() { state_->start(); }

// An upper bound for the joined data: padding, start bytes and block headers take up part of the
// ciphertext.
std::size_t KDBXParser::KDBX3ContentPieces::sizeBound() const { return state_->ciphertext.size(); }

std::size_t KDBXParser::KDBX3ContentPieces::handedOut() const { return state_->handedOut; }

KDBXParser::DecryptedKDBX3 KDBXParser::decryptKDBX3(ByteView file, ByteView compositeKey) {
    KDBX3ContentPieces pieces(file, compositeKey);
    DecryptedKDBX3 out;
    out.content = pieces.rest();
    // Moved out after the content is read, since the pieces use this header while they decrypt.
    out.header = std::move(pieces.header());
    return out;
}

KDBXParser::DecryptedPayload KDBXParser::splitKDBX3(DecryptedKDBX3&& decrypted) {
    DecryptedPayload out;
    // Never told to keep, so the compressed plaintext is wiped on return and also when inflating
    // throws.
    WipeGuard guard(decrypted.content);
    if (decrypted.header.compressionFlags == 1) {
        out.xml = KDBXCrypto::gzipDecompress(decrypted.content);
    } else {
        out.xml = std::move(decrypted.content);
        // The storage now belongs to out.xml; clearing leaves the guard an empty buffer to wipe.
        decrypted.content.clear();
    }
    out.header = std::move(decrypted.header);
    return out;
}

KDBXParser::DecryptedPayload KDBXParser::readKDBX3Payload(ByteView file, ByteView compositeKey) {
    return splitKDBX3(decryptKDBX3(file, compositeKey));
}

}  // namespace tessaly
