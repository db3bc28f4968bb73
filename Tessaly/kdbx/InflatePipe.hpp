#pragma once

// Inflates a gzip stream on a second thread a few pieces ahead of the reader, so that the
// reader's thread spends its time on the document rather than on zlib. The pieces come out
// exactly as one inflate loop on the reader's thread would make them.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "Tessaly/kdbx/PipeThread.hpp"
#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

class InflatePipe {
public:
    // The largest piece. A slot is set up when first used, near the size the stream is
    // likely to inflate to, and doubles up to this while pieces fill it: a small stream
    // never zeroes and wipes megabytes it does not use.
    static constexpr std::size_t pieceSize = std::size_t{1} << 20;
    static constexpr std::size_t smallestPieceSize = std::size_t{16} << 10;
    // Compressed input below this size is inflated on the reader's thread.
    static constexpr std::size_t defaultThreadThreshold = std::size_t{256} << 10;
    // Lets tests take the threaded road with small inputs (0: always). Affects every pipe
    // made afterwards.
    static void setThreadThresholdForTesting(std::size_t bytes);

    enum class Outcome {
        more,    // a piece; the stream goes on
        ended,   // the last piece; the stream ended cleanly
        failed,  // the stream is damaged, stalls or would pass the size cap
    };
    struct Piece {
        ByteView bytes;  // valid until the next call to next()
        Outcome outcome;
    };

    // Hands the compressed stream over in order, a piece per call: each view valid until the
    // next call, an empty one at the end. It is read to its end also when the gzip stream ends
    // before, so that whatever it checks on the way is checked. What it throws ends the pipe and
    // comes out of next(). On the worker's thread when there is one.
    using Source = std::function<ByteView()>;

    // `data` must outlive the pipe. Without a thread to spare, next() inflates in place.
    InflatePipe(ByteView data, std::size_t limit);
    // `sizeHint`, about the compressed size, chooses the pieces' first size and whether to
    // inflate on a thread; a hint above 4 GiB makes the pipe invalid.
    InflatePipe(Source source, std::size_t sizeHint, std::size_t limit);
    // Stops and joins the worker; pieces not read yet are dropped.
    ~InflatePipe();
    InflatePipe(const InflatePipe&) = delete;
    InflatePipe& operator=(const InflatePipe&) = delete;

    // False when zlib could not be set up or the input is empty or too large for it.
    bool valid() const { return initialized_; }
    // The next piece in order. After ended or failed it must not be called again. Throws what
    // the source threw.
    Piece next();

private:
    static constexpr std::size_t slotCount = 4;
    struct Ready {
        std::size_t size = 0;
        Outcome outcome = Outcome::more;
    };
    // Inflates one piece into the slot; stream_ and the source are touched by one thread at a
    // time.
    Ready inflateInto(std::size_t slot);
    // Gives zlib the next input, from the source's current piece or the one after it.
    void pull();
    void work();

    Source source_;
    ByteView input_;
    bool sourceEnded_ = false;
    z_stream stream_{};
    bool initialized_ = false;
    std::size_t limit_;
    std::size_t total_ = 0;
    // A piece's storage. It is not zeroed when set up, since a piece hands out only what
    // inflate wrote; what was ever written is zeroed when it is released, since the pieces
    // hold plaintext. A reused slot is overwritten by the next piece.
    class Slot {
    public:
        Slot() = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        // False without the memory; the slot is then empty.
        bool reserve(std::size_t size);
        std::uint8_t* data() { return data_.get(); }
        std::size_t size() const { return size_; }
        void wrote(std::size_t bytes) { written_ = std::max(written_, bytes); }

    private:
        void release() noexcept;
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t size_ = 0;
        std::size_t written_ = 0;
    };
    // Pieces go round a fixed ring; a slot is replaced by a larger one only while pieces
    // fill it, so the worker allocates a few times at most. Without a worker only the first
    // slot is used.
    std::array<Slot, slotCount> slots_;
    // The size of the next slot set up; touched only by the thread that inflates.
    std::size_t slotSize_ = 0;
    std::array<Ready, slotCount> ready_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    // Pieces made by the worker, and pieces the reader has taken; the last one taken is
    // held until the next call.
    std::size_t made_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    // What the source threw on the worker, for the reader.
    std::exception_ptr error_;
    PipeThread worker_;
};

}  // namespace tessaly::KDBXCrypto
