#include "Tessaly/kdbx/KDBXWriter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "Tessaly/kdbx/ByteReader.hpp"
#include "Tessaly/kdbx/GzipPipe.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/kdbx/PipeThread.hpp"
#include "Tessaly/model/SecureRandom.hpp"
#include "Tessaly/platform/crypto/Cipher.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "TessalyTwofish/Twofish.hpp"

namespace tessaly::KDBXWriter {

using KDBXParser::Header;
using KDBXParser::VariantMap;
using KDBXParser::storeUInt32;
using KDBXParser::storeUInt64;

WriteError WriteError::unsupportedSourceFormat(KDBXParser::FileVersion version) {
    WriteError error(WriteErrorCode::unsupportedSourceFormat, "Saving legacy KDBX 3.1 databases is not supported yet.");
    error.sourceVersion_ = version;
    return error;
}

WriteError WriteError::unsupportedInnerRandomStream(std::uint32_t streamID) {
    WriteError error(WriteErrorCode::unsupportedInnerRandomStream,
                     "Unsupported inner random stream: " + std::to_string(streamID));
    error.number_ = streamID;
    return error;
}

WriteError WriteError::unsupportedCompression(std::uint32_t flags) {
    WriteError error(WriteErrorCode::unsupportedCompression, "Unsupported compression mode: " + std::to_string(flags));
    error.number_ = flags;
    return error;
}

WriteError WriteError::unsupportedVariantMapValue(std::string key) {
    WriteError error(WriteErrorCode::unsupportedVariantMapValue, "Unsupported variant map value for key: " + key);
    error.key_ = std::move(key);
    return error;
}

namespace {

constexpr std::uint64_t headerHMACIndex = 0xFFFFFFFFFFFFFFFFULL;

void appendUInt32(Bytes& buffer, std::uint32_t value) {
    std::uint8_t bytes[4];
    storeUInt32(bytes, value);
    buffer.insert(buffer.end(), bytes, bytes + 4);
}

template <class Buffer>
void appendField(Buffer& buffer, std::uint8_t id, ByteView data) {
    std::uint8_t prefix[5] = {id};
    storeUInt32(prefix + 1, static_cast<std::uint32_t>(data.size()));
    buffer.insert(buffer.end(), prefix, prefix + 5);
    buffer.insert(buffer.end(), data.begin(), data.end());
}

Bytes uint32Bytes(std::uint32_t value) {
    Bytes bytes(4);
    storeUInt32(bytes.data(), value);
    return bytes;
}

bool groupHasTags(const KPGroup& group) {
    if (group.hasTagsElement || !group.tags.empty()) return true;
    return std::any_of(group.groups.begin(), group.groups.end(),
                       [](const KPGroupPtr& child) { return child && groupHasTags(*child); });
}

}  // namespace

void writeField(Bytes& buffer, std::uint8_t id, ByteView data) { appendField(buffer, id, data); }

bool anyGroupHasTags(const KPGroup& rootGroup) { return groupHasTags(rootGroup); }

std::size_t ivLength(ByteView cipherID) {
    switch (resolveOuterCipher(cipherID)) {
        case KDBXOuterCipher::aes256CBC: return 16;
        case KDBXOuterCipher::chacha20: return 12;
        case KDBXOuterCipher::twofish256CBC: return 16;
    }
    return 16;
}

std::size_t kdfSaltLength(const VariantMap& parameters) {
    const auto salt = parameters.find("S");
    if (salt != parameters.end()) {
        if (const auto* bytes = std::get_if<Bytes>(&salt->second); bytes && !bytes->empty()) return bytes->size();
    }
    return 32;
}

namespace {

// Protected values are written with ChaCha20 (3); a file written with none (0) gets it too.
void checkWritableInnerStream(std::uint32_t streamID) {
    if (streamID != 3 && streamID != 0) throw WriteError::unsupportedInnerRandomStream(streamID);
}

}  // namespace

Header prepareHeader(const HeaderSource& source, std::uint16_t minimumMinorVersion) {
    Header header;
    if (const auto* existing = std::get_if<Header>(&source)) {
        if (existing->formatVersion.kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
            throw WriteError::unsupportedSourceFormat(existing->formatVersion);
        }
        header = *existing;
        header.formatVersion =
            KDBXParser::FileVersion::kdbx4(std::max(existing->formatVersion.minor(), minimumMinorVersion));
    } else {
        const auto& settings = std::get<NewDatabase>(source);
        header.formatVersion = KDBXParser::FileVersion::kdbx4(minimumMinorVersion);
        header.cipherID = settings.cipherID;
        header.compressionFlags = 1;
        header.kdfParameters = settings.kdfParameters;
        header.innerStreamID = settings.innerStreamID;
        header.innerHeaderBinaryFields = settings.innerHeaderBinaryFields;
    }
    checkWritableInnerStream(header.innerStreamID);
    header.innerStreamID = 3;
    if (header.compressionFlags > 1) throw WriteError::unsupportedCompression(header.compressionFlags);

    header.masterSeed = SecureRandom::bytes<Bytes>(32);
    header.encryptionIV = SecureRandom::bytes<Bytes>(static_cast<std::int64_t>(ivLength(header.cipherID)));
    header.innerStreamKey = SecureRandom::bytes(64);
    header.kdfParameters["S"] =
        SecureRandom::bytes<Bytes>(static_cast<std::int64_t>(kdfSaltLength(header.kdfParameters)));
    header.headerData.clear();
    return header;
}

std::pair<SecureBytes, SecureBytes> deriveKeys(ByteView compositeKey, const Header& header,
                                               const KDFExecutionPolicy& policy) {
    const SecureBytes transformed = KDBXCrypto::deriveKey(compositeKey, header.kdfParameters, policy);
    SecureBytes buffer(header.masterSeed.begin(), header.masterSeed.end());
    buffer.insert(buffer.end(), transformed.begin(), transformed.end());
    SecureBytes cipherKey = crypto::sha256<SecureBytes>(buffer);
    buffer.push_back(0x01);
    SecureBytes hmacKey = crypto::sha512<SecureBytes>(buffer);
    return {std::move(cipherKey), std::move(hmacKey)};
}

void appendVariantMapEntry(Bytes& buffer, std::uint8_t type, std::string_view key, ByteView value) {
    buffer.push_back(type);
    appendUInt32(buffer, static_cast<std::uint32_t>(key.size()));
    buffer.insert(buffer.end(), key.begin(), key.end());
    appendUInt32(buffer, static_cast<std::uint32_t>(value.size()));
    buffer.insert(buffer.end(), value.begin(), value.end());
}

Bytes writeVariantMap(const VariantMap& parameters) {
    using KDBXParser::VariantType;
    Bytes out{0x00, 0x01};
    // std::map iterates its keys in ascending byte order.
    for (const auto& [key, value] : parameters) {
        std::uint8_t scratch[8];
        const auto entry = [&, &key = key](VariantType type, ByteView bytes) {
            appendVariantMapEntry(out, static_cast<std::uint8_t>(type), key, bytes);
        };
        std::visit(
            [&](const auto& stored) {
                using T = std::decay_t<decltype(stored)>;
                if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>) {
                    storeUInt32(scratch, static_cast<std::uint32_t>(stored));
                    entry(std::is_same_v<T, std::uint32_t> ? VariantType::uint32 : VariantType::int32,
                          ByteView(scratch, 4));
                } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
                    storeUInt64(scratch, static_cast<std::uint64_t>(stored));
                    entry(std::is_same_v<T, std::uint64_t> ? VariantType::uint64 : VariantType::int64,
                          ByteView(scratch, 8));
                } else if constexpr (std::is_same_v<T, bool>) {
                    scratch[0] = stored ? 1 : 0;
                    entry(VariantType::boolean, ByteView(scratch, 1));
                } else if constexpr (std::is_same_v<T, std::string>) {
                    entry(VariantType::string, view(stored));
                } else {
                    static_assert(std::is_same_v<T, Bytes>, "every stored variant type has a code");
                    entry(VariantType::byteArray, stored);
                }
            },
            value);
    }
    out.push_back(0x00);
    return out;
}

Bytes writeOuterHeader(const Header& header) {
    Bytes out;
    appendUInt32(out, KDBXParser::signature1);
    appendUInt32(out, KDBXParser::signature2);
    const std::uint16_t minor = header.formatVersion.minor();
    out.insert(out.end(), {static_cast<std::uint8_t>(minor & 0xFF), static_cast<std::uint8_t>(minor >> 8), 4, 0});
    writeField(out, 2, header.cipherID);
    writeField(out, 3, uint32Bytes(header.compressionFlags));
    writeField(out, 4, header.masterSeed);
    writeField(out, 7, header.encryptionIV);
    writeField(out, 11, writeVariantMap(header.kdfParameters));
    for (const auto& field : header.unknownOuterHeaderFields) writeField(out, field.id, field.data);
    writeField(out, 0, {});
    return out;
}

SecureBytes writeInnerHeader(const Header& header) {
    SecureBytes out;
    appendField(out, 1, uint32Bytes(header.innerStreamID));
    appendField(out, 2, header.innerStreamKey);
    for (const auto& field : header.unknownInnerHeaderFields) appendField(out, field.id, field.data);
    for (const auto& binary : header.innerHeaderBinaryFields) appendField(out, 3, binary);
    appendField(out, 0, {});
    return out;
}

namespace {

// Frames ciphertext into HMAC blocks as it comes, handing each block to `out` once it is
// full: its MAC, its length and up to `blockSize` bytes; an empty block ends the stream.
class HMACBlockFramer {
public:
    HMACBlockFramer(const Sink& out, std::size_t blockSize) : out_(out), blockSize_(blockSize) {
        block_.reserve(std::min(blockSize, std::size_t{4} << 20) + 36);
        startBlock();
    }

    // `hmacKey` is asked for only when a block is full.
    template <class HMACKey>
    void append(ByteView ciphertext, const HMACKey& hmacKey) {
        while (!ciphertext.empty()) {
            const std::size_t room = blockSize_ - filled();
            const std::size_t take = std::min(room, ciphertext.size());
            block_.insert(block_.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(take));
            ciphertext = ciphertext.subspan(take);
            if (take == room) {
                closeBlock(hmacKey());
                startBlock();
            }
        }
    }

    // The last block, short or empty, then the empty block that ends the stream.
    void finish(ByteView hmacKey) {
        if (filled() > 0) {
            closeBlock(hmacKey);
            startBlock();
        }
        closeBlock(hmacKey);
    }

private:
    std::size_t filled() const { return block_.size() - 36; }

    void startBlock() {
        block_.clear();
        block_.resize(36);
    }

    void closeBlock(ByteView hmacKey) {
        const std::size_t length = filled();
        std::uint8_t prefix[12];
        storeUInt64(prefix, index_);
        storeUInt32(prefix + 8, static_cast<std::uint32_t>(length));
        SecureBytes blockKey = KDBXCrypto::blockHMACKey(index_, hmacKey);
        crypto::Hmac mac(crypto::HashKind::sha256, blockKey);
        std::uint8_t* block = block_.data();
        mac.update(ByteView(prefix, 12)).update(ByteView(block + 36, length));
        mac.finishInto(block);
        wipe(blockKey);
        std::copy(prefix + 8, prefix + 12, block + 32);
        ++index_;
        out_(block_);
    }

    const Sink& out_;
    const std::size_t blockSize_;
    Bytes block_;
    std::uint64_t index_ = 0;
};

// The document goes out in pieces of this size, so that it never exists whole.
constexpr std::size_t documentPieceSize = 1048576;

using Keys = std::pair<SecureBytes, SecureBytes>;

// The key derivation, which may run for seconds, goes beside the payload: neither needs
// the other. Its failure is the write's error whatever else failed, as when it ran first.
class BackgroundKeys {
public:
    // Thrown into the document's writing to stop it once the derivation has failed.
    struct Stop {};

    BackgroundKeys(ByteView compositeKey, const Header& header, const KDFExecutionPolicy& policy) {
        const auto derive = [this, compositeKey, &header, &policy] {
            try {
                return deriveKeys(compositeKey, header, policy);
            } catch (...) {
                failed_.store(true);
                throw;
            }
        };
        try {
            keys_ = std::async(std::launch::async, derive);
        } catch (const std::system_error&) {
            // No thread to spare: derive first, as a plain sequence would.
            std::promise<Keys> keys;
            try {
                keys.set_value(derive());
            } catch (...) {
                keys.set_exception(std::current_exception());
            }
            keys_ = keys.get_future();
        }
    }

    void stopIfFailed() const {
        if (failed_.load()) throw Stop{};
    }
    // Waits for the derivation and throws its error if it failed.
    void throwIfFailed() {
        if (!held_ && !error_) keys_.wait();
        if (failed_.load()) (void)get();
    }
    // Whether get() would return without waiting.
    bool ready() const {
        return held_ || error_ || keys_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // (cipher key, HMAC key), waiting for them; throws the derivation's error.
    const Keys& get() {
        if (error_) std::rethrow_exception(error_);
        if (!held_) {
            try {
                held_ = keys_.get();
            } catch (...) {
                error_ = std::current_exception();
                throw;
            }
        }
        return *held_;
    }

private:
    std::atomic<bool> failed_{false};
    std::future<Keys> keys_;
    std::optional<Keys> held_;
    std::exception_ptr error_;
};

// The payload's first bytes when the inner header comes late: made once, by whichever
// thread needs them first, while the others wait.
class LaterInner {
public:
    LaterInner(const LaterInnerHeader& fetch, const Header& header) : fetch_(fetch), header_(header) {}

    bool wanted() const { return static_cast<bool>(fetch_); }

    // The inner header with the old file's fields, deflated as a lead of its own when the
    // payload is compressed. Throws what the fetch threw, every time it is asked.
    const KDBXCrypto::GzipPipe::Lead& get() {
        const std::lock_guard lock(mutex_);
        fetch();
        if (!made_) {
            made_ = true;
            try {
                SecureBytes bytes;
                {
                    Header inner;
                    inner.innerStreamID = header_.innerStreamID;
                    inner.innerStreamKey = header_.innerStreamKey;
                    inner.unknownInnerHeaderFields = std::move(old_->unknownInnerHeaderFields);
                    inner.innerHeaderBinaryFields = std::move(old_->innerHeaderBinaryFields);
                    old_.reset();
                    bytes = writeInnerHeader(inner);
                }
                if (header_.compressionFlags == 1) {
                    lead_ = KDBXCrypto::GzipPipe::lead(std::move(bytes));
                } else {
                    lead_.bytes = std::move(bytes);
                }
            } catch (...) {
                leadError_ = std::current_exception();
            }
        }
        if (leadError_) std::rethrow_exception(leadError_);
        return lead_;
    }

    // Throws what the fetch threw, waiting for it; makes no lead.
    void throwIfFetchFailed() {
        const std::lock_guard lock(mutex_);
        fetch();
    }

private:
    // Called under the lock.
    void fetch() {
        if (!fetched_) {
            fetched_ = true;
            try {
                old_ = fetch_();
                checkWritableInnerStream(old_->innerStreamID);
            } catch (...) {
                fetchError_ = std::current_exception();
            }
        }
        if (fetchError_) std::rethrow_exception(fetchError_);
    }

    const LaterInnerHeader& fetch_;
    const Header& header_;
    std::mutex mutex_;
    bool fetched_ = false;
    std::optional<Header> old_;
    std::exception_ptr fetchError_;
    bool made_ = false;
    KDBXCrypto::GzipPipe::Lead lead_;
    std::exception_ptr leadError_;
};

// Twofish-256-CBC fed in pieces: whole blocks go through as they come, chained by the
// last ciphertext block; the padding goes on at the end. The joined output equals the
// one-call encryption's.
class TwofishStream {
public:
    TwofishStream(ByteView key, ByteView iv) : key_(key.begin(), key.end()), iv_(iv.begin(), iv.end()) {}
    ~TwofishStream() { wipe(carry_); }

    void update(ByteView data, Bytes& out) {
        if (!carry_.empty()) {
            const std::size_t take = std::min(data.size(), 16 - carry_.size());
            carry_.insert(carry_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            data = data.subspan(take);
            if (carry_.size() < 16) return;
            encryptBlocks(carry_, out);
            wipe(carry_);
            carry_.clear();
        }
        const std::size_t whole = data.size() / 16 * 16;
        if (whole > 0) encryptBlocks(data.first(whole), out);
        carry_.assign(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end());
    }

    void finish(Bytes& out) {
        const Bytes last = TwofishCBC::encrypt(carry_, key_, iv_);
        out.insert(out.end(), last.begin(), last.end());
        wipe(carry_);
        carry_.clear();
    }

private:
    // The padding block the call adds is dropped: more blocks follow.
    void encryptBlocks(ByteView blocks, Bytes& out) {
        const Bytes encrypted = TwofishCBC::encrypt(blocks, key_, iv_);
        out.insert(out.end(), encrypted.begin(), encrypted.begin() + static_cast<std::ptrdiff_t>(blocks.size()));
        iv_.assign(out.end() - 16, out.end());
    }

    SecureBytes key_;
    Bytes iv_;
    SecureBytes carry_;
};

// The file as it is made: once the keys are derived, the headers, then the payload
// encrypted as it comes and framed into HMAC blocks, each handed to the sink. Until then
// the payload waits in wiping storage, at most `pendingLimit` of it: more waits for the
// derivation.
class OuterStream {
public:
    OuterStream(const Sink& out, const Header& header, ByteView outerHeader, BackgroundKeys& keys, LaterInner& later,
                std::size_t blockSize, std::size_t pendingLimit)
        : out_(out), header_(header), outerHeader_(outerHeader), keys_(keys), later_(later),
          cipher_(resolveOuterCipher(header.cipherID)), framer_(out, blockSize), pendingLimit_(pendingLimit) {}

    void write(ByteView payload) {
        if (!started_ && (keys_.ready() || pending_.size() + payload.size() > pendingLimit_)) start();
        if (!started_) {
            pending_.insert(pending_.end(), payload.begin(), payload.end());
            return;
        }
        encrypt(payload);
    }

    void finish() {
        if (!started_) start();
        scratch_.clear();
        try {
            if (twofish_) {
                twofish_->finish(scratch_);
            } else if (!stream_->finish(scratch_)) {
                fail();
            }
        } catch (const KDBXCrypto::CryptoError&) {
            throw;
        } catch (...) {
            fail();
        }
        const ByteView hmacKey = keys_.get().second;
        framer_.append(scratch_, [hmacKey] { return hmacKey; });
        framer_.finish(hmacKey);
    }

private:
    [[noreturn]] static void fail() { throw KDBXCrypto::CryptoError(KDBXCrypto::CryptoErrorCode::encryptionFailed); }

    // Waits for the keys, and for a late inner header, which goes first; the headers go out
    // before the payload.
    void start() {
        const auto& [cipherKey, hmacKey] = keys_.get();
        const SecureBytes* lead = later_.wanted() ? &later_.get().bytes : nullptr;
        if (cipher_ == KDBXOuterCipher::twofish256CBC) {
            twofish_.emplace(cipherKey, header_.encryptionIV);
        } else {
            const auto kind = cipher_ == KDBXOuterCipher::chacha20 ? crypto::EncryptingStream::Kind::chacha20
                                                                   : crypto::EncryptingStream::Kind::aes256Cbc;
            auto made = crypto::EncryptingStream::make(kind, cipherKey, header_.encryptionIV);
            if (!made) fail();
            stream_.emplace(std::move(*made));
        }
        Bytes headers(outerHeader_.begin(), outerHeader_.end());
        const Bytes headerHash = crypto::sha256(outerHeader_);
        SecureBytes headerKey = KDBXCrypto::blockHMACKey(headerHMACIndex, hmacKey);
        const Bytes headerHMAC = crypto::hmac(crypto::HashKind::sha256, headerKey, outerHeader_);
        wipe(headerKey);
        headers.insert(headers.end(), headerHash.begin(), headerHash.end());
        headers.insert(headers.end(), headerHMAC.begin(), headerHMAC.end());
        out_(headers);
        started_ = true;
        if (lead) encrypt(*lead);
        if (!pending_.empty()) {
            encrypt(pending_);
            SecureBytes().swap(pending_);
        }
    }

    void encrypt(ByteView plaintext) {
        // In slices, so that the ciphertext waiting for the framer stays small.
        constexpr std::size_t slice = std::size_t{256} << 10;
        const ByteView hmacKey = keys_.get().second;
        while (!plaintext.empty()) {
            const std::size_t length = std::min(slice, plaintext.size());
            scratch_.clear();
            if (twofish_) {
                try {
                    twofish_->update(plaintext.first(length), scratch_);
                } catch (...) {
                    fail();
                }
            } else if (!stream_->update(plaintext.first(length), scratch_)) {
                fail();
            }
            framer_.append(scratch_, [hmacKey] { return hmacKey; });
            plaintext = plaintext.subspan(length);
        }
    }

    const Sink& out_;
    const Header& header_;
    const ByteView outerHeader_;
    BackgroundKeys& keys_;
    LaterInner& later_;
    const KDBXOuterCipher cipher_;
    HMACBlockFramer framer_;
    const std::size_t pendingLimit_;
    bool started_ = false;
    std::optional<crypto::EncryptingStream> stream_;
    std::optional<TwofishStream> twofish_;
    SecureBytes pending_;
    Bytes scratch_;
};

// The outer stream on a thread of its own: the encryption, the HMAC blocks and the sink's
// writes leave the thread that writes the document. The payload waits for it in wiping
// storage, at most `queueLimit` of it; without a thread the caller runs the stream itself.
class OuterThread {
public:
    static constexpr std::size_t queueLimit = std::size_t{4} << 20;

    OuterThread(OuterStream& stream, bool threaded) : stream_(stream) {
        if (!threaded) return;
        try {
            worker_ = KDBXCrypto::PipeThread([this] { work(); });
        } catch (const std::system_error&) {
        }
    }
    ~OuterThread() {
        if (!worker_.joinable()) return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    OuterThread(const OuterThread&) = delete;
    OuterThread& operator=(const OuterThread&) = delete;

    // Throws what the stream threw on its thread.
    void write(ByteView payload) {
        if (!worker_.joinable()) {
            stream_.write(payload);
            return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queued_ + payload.size() <= queueLimit || queue_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        queue_.emplace_back(payload.begin(), payload.end());
        queued_ += payload.size();
        lock.unlock();
        changed_.notify_all();
    }

    void finish() {
        if (worker_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                ending_ = true;
            }
            changed_.notify_all();
            worker_.join();
            if (error_) std::rethrow_exception(error_);
        }
        stream_.finish();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue_.empty() || ending_ || stopping_; });
            if (stopping_ || queue_.empty()) return;
            SecureBytes piece = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            std::exception_ptr error;
            try {
                stream_.write(piece);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            queued_ -= piece.size();
            if (error) error_ = error;
            changed_.notify_all();
            if (error_) return;
        }
    }

    OuterStream& stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SecureBytes> queue_;
    std::size_t queued_ = 0;
    bool ending_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    KDBXCrypto::PipeThread worker_;  // last: it ends before the rest goes
};

// The inner header and the document, compressed or not as the header says, handed to
// `out` as they are made.
// A late inner header is put first by the outer stream.
void writePayload(const KPGroup& rootGroup, const KPMeta& meta, const SymmetricKey& sessionKey, const Header& header,
                  const BackgroundKeys& keys, LaterInner& later, OuterThread& out, std::size_t workers) {
    KDBXXMLSerializer serializer(rootGroup, meta, header.innerStreamKey, sessionKey);
    if (workers == 0) serializer.setEntryThreads(KDBXXMLSerializer::entryThreadsForcedForTesting().value_or(0));
    if (header.compressionFlags == 1) {
        // Compression, the slowest stage, runs beside the serializer.
        KDBXCrypto::GzipPipe gzip(workers, [&out](ByteView packed) { out.write(packed); }, later.wanted());
        if (!later.wanted()) gzip.write(writeInnerHeader(header));
        serializer.serializeInPieces(documentPieceSize, [&](std::string_view piece) {
            keys.stopIfFailed();
            gzip.write(view(piece));
        });
        (void)gzip.finish(later.wanted() ? &later.get() : nullptr);
        return;
    }
    if (!later.wanted()) out.write(writeInnerHeader(header));
    serializer.serializeInPieces(documentPieceSize, [&](std::string_view piece) {
        keys.stopIfFailed();
        out.write(view(piece));
    });
}

}  // namespace

Bytes writeHMACBlockStream(ByteView encryptedPayload, ByteView hmacKey, std::size_t blockSize) {
    Bytes out;
    out.reserve(encryptedPayload.size() + (encryptedPayload.size() / blockSize + 2) * 36);
    const Sink sink = [&out](ByteView block) { out.insert(out.end(), block.begin(), block.end()); };
    HMACBlockFramer framer(sink, blockSize);
    framer.append(encryptedPayload, [hmacKey] { return hmacKey; });
    framer.finish(hmacKey);
    return out;
}

void write(const KPGroup& rootGroup, const KPMeta& meta, ByteView compositeKey, const SymmetricKey& sessionKey,
           const HeaderSource& source, const KDFExecutionPolicy& policy, const Sink& out,
           const WriteOptions& options) {
    const Header header = prepareHeader(source, anyGroupHasTags(rootGroup) ? 1 : 0);
    BackgroundKeys keys(compositeKey, header, policy);
    LaterInner later(options.innerHeaderLater, header);
    try {
        // Inside, so a key derivation that failed meanwhile is the error reported.
        const Bytes outer = writeOuterHeader(header);
        const std::size_t workers = options.workers ? *options.workers : KDBXCrypto::GzipPipe::defaultWorkers();
        // On a thread of its own the stream waits for the keys there, and the payload waits
        // in the thread's queue alone.
        OuterStream stream(out, header, outer, keys, later, options.hmacBlockSize,
                           workers > 0 ? 0 : OuterThread::queueLimit);
        OuterThread outerThread(stream, workers > 0);
        writePayload(rootGroup, meta, sessionKey, header, keys, later, outerThread, workers);
        outerThread.finish();
    } catch (...) {
        // The old file's failure first, as when its header was read before the write.
        if (later.wanted()) later.throwIfFetchFailed();
        keys.throwIfFailed();
        throw;
    }
}

Bytes write(const KPGroup& rootGroup, const KPMeta& meta, ByteView compositeKey, const SymmetricKey& sessionKey,
            const HeaderSource& source, const KDFExecutionPolicy& policy, const WriteOptions& options) {
    Bytes file;
    // Room for what the file being replaced suggests: pages of it never written are never
    // touched, and the file is not copied as it grows.
    if (options.expectedSize > 0) file.reserve(options.expectedSize + options.expectedSize / 8 + 65536);
    write(rootGroup, meta, compositeKey, sessionKey, source, policy,
          [&file](ByteView piece) { file.insert(file.end(), piece.begin(), piece.end()); }, options);
    return file;
}

}  // namespace tessaly::KDBXWriter
