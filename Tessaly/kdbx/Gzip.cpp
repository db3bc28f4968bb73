#include "Tessaly/kdbx/Gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/kdbx/ZlibMemory.hpp"

namespace tessaly::KDBXCrypto {

namespace {

constexpr std::size_t chunkSize = 65536;

// The first step of output, near what the input plausibly inflates to: a small input does
// not zero a full chunk, or three when the fallbacks run.
constexpr std::size_t plausibleRatio = 8;
std::size_t firstStep(ByteView data) { return std::clamp(data.size() * plausibleRatio, std::size_t{4096}, chunkSize); }

// Room to set aside before inflating: gzip's trailer states the inflated size modulo 2^32.
// It is only a hint (the output still grows by what the stream produces), bounded by the
// cap and by a generous multiple of the input, so that a damaged or hostile trailer cannot
// have hundreds of megabytes set aside for a few bytes of input.
std::size_t capacityHint(ByteView data, int windowBits, std::size_t limit) {
    const std::size_t step = firstStep(data);
    if (windowBits != 31 || data.size() < 18) return step;
    const std::uint8_t* trailer = data.data() + data.size() - 4;
    const std::size_t stated = std::size_t{trailer[0]} | std::size_t{trailer[1]} << 8 |
                               std::size_t{trailer[2]} << 16 | std::size_t{trailer[3]} << 24;
    return std::min({std::max(stated, step), limit, data.size() * inflatedSizePerCompressedByte}) + step;
}

// Moves the bytes into a larger buffer and wipes the old one, which held plaintext.
void grow(Bytes& buffer, std::size_t capacity) {
    Bytes larger;
    larger.reserve(capacity);
    larger.assign(buffer.begin(), buffer.end());
    wipe(buffer);
    buffer = std::move(larger);
}

std::optional<Bytes> inflateWith(ByteView data, int windowBits, std::size_t limit) {
    z_stream stream{};
    useZeroingMemory(stream);
    if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    Bytes result;
    WipeGuard guard(result);
    result.reserve(capacityHint(data, windowBits, limit));
    std::size_t step = firstStep(data);
    for (;;) {
        const std::size_t before = result.size();
        if (result.capacity() - before < step) grow(result, std::max(2 * result.capacity(), before + step));
        // Grow only by what the stream actually produces, never by a stored length.
        result.resize(before + step);
        stream.next_out = result.data() + before;
        stream.avail_out = static_cast<uInt>(step);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = step - stream.avail_out;
        step = std::min(2 * step, chunkSize);
        result.resize(before + produced);
        if (result.size() > limit) return std::nullopt;
        if (status == Z_STREAM_END) {
            guard.keep();
            return result;
        }
        if (status != Z_OK) return std::nullopt;
        if (produced == 0 && stream.avail_in == 0) return std::nullopt;
    }
}

// Input handed to zlib per call, within its 32-bit counters.
constexpr std::size_t maxInputPerCall = std::size_t{1} << 30;

}  // namespace

struct GzipWriter::Stream {
    z_stream z{};
    bool initialised = false;
    bool finished = false;
    ~Stream() {
        if (initialised) deflateEnd(&z);
    }
};

GzipWriter::GzipWriter() : stream_(std::make_unique<Stream>()) {
    useZeroingMemory(stream_->z);
    if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw CryptoError(CryptoErrorCode::compressionFailed);
    }
    stream_->initialised = true;
}

GzipWriter::~GzipWriter() = default;

namespace {

// Runs deflate over the stream's pending input and appends what it produces to `output`.
// Its capacity doubles when needed, and only the chunk about to be written is touched.
// Returns the last status.
int drain(z_stream& z, SecureBytes& output, int flush) {
    std::size_t used = output.size();
    int status;
    do {
        if (output.size() - used < chunkSize) {
            if (output.capacity() < used + chunkSize) output.reserve(std::max(2 * output.capacity(), used + chunkSize));
            output.resize(used + chunkSize);
        }
        const std::size_t room = output.size() - used;
        z.next_out = output.data() + used;
        z.avail_out = static_cast<uInt>(room);
        status = deflate(&z, flush);
        used += room - z.avail_out;
        if (status != Z_OK) break;
    } while (z.avail_in > 0 || flush == Z_FINISH || z.avail_out == 0);
    output.resize(used);
    return status;
}

}  // namespace

void GzipWriter::write(ByteView data, SecureBytes& output) {
    if (stream_->finished) throw CryptoError(CryptoErrorCode::compressionFailed);
    while (!data.empty()) {
        const std::size_t take = std::min(data.size(), maxInputPerCall);
        stream_->z.next_in = const_cast<Bytef*>(data.data());
        stream_->z.avail_in = static_cast<uInt>(take);
        const int status = drain(stream_->z, output, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_BUF_ERROR) throw CryptoError(CryptoErrorCode::compressionFailed);
        if (stream_->z.avail_in != 0) throw CryptoError(CryptoErrorCode::compressionFailed);
        data = data.subspan(take);
    }
}

void GzipWriter::finish(SecureBytes& output) {
    if (stream_->finished) throw CryptoError(CryptoErrorCode::compressionFailed);
    stream_->finished = true;
    stream_->z.next_in = Z_NULL;
    stream_->z.avail_in = 0;
    if (drain(stream_->z, output, Z_FINISH) != Z_STREAM_END) throw CryptoError(CryptoErrorCode::compressionFailed);
}

Bytes gzipCompress(ByteView data) {
    if (data.size() > UINT_MAX) throw CryptoError(CryptoErrorCode::compressionFailed);
    z_stream stream{};
    useZeroingMemory(stream);
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw CryptoError(CryptoErrorCode::compressionFailed);
    }
    struct End {
        z_stream* s;
        ~End() { deflateEnd(s); }
    } end{&stream};
    // Sized ahead by zlib's own bound, so the output is never moved and no copy of it
    // is released unwiped; Z_FINISH then completes in one call.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    if (bound > UINT_MAX) throw CryptoError(CryptoErrorCode::compressionFailed);
    Bytes result(bound);
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = result.data();
    stream.avail_out = static_cast<uInt>(result.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        wipe(result);
        throw CryptoError(CryptoErrorCode::compressionFailed);
    }
    result.resize(stream.total_out);
    return result;
}

Bytes gzipDecompress(ByteView data, std::size_t limit) {
    // zlib's counters are 32-bit; larger inputs are not payloads this system writes.
    if (data.empty() || data.size() > UINT_MAX) throw CryptoError(CryptoErrorCode::decompressionFailed);
    for (int windowBits : {31, 15, -15}) {
        if (auto result = inflateWith(data, windowBits, limit); result && !result->empty()) {
            return std::move(*result);
        }
    }
    throw CryptoError(CryptoErrorCode::decompressionFailed);
}

}  // namespace tessaly::KDBXCrypto
