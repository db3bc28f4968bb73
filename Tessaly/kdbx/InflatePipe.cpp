#include "Tessaly/kdbx/InflatePipe.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <new>
#include <system_error>

#include "Tessaly/kdbx/ZlibMemory.hpp"

namespace tessaly::KDBXCrypto {

namespace {

std::atomic<std::size_t> threadThreshold{InflatePipe::defaultThreadThreshold};

// KDBX XML inflates to several times its compressed size; starting there spares most
// streams any growth.
std::size_t firstSlotSize(std::size_t compressed) {
    if (compressed >= InflatePipe::pieceSize / 8) return InflatePipe::pieceSize;
    return std::max(InflatePipe::smallestPieceSize, compressed * 8);
}

}  // namespace

void InflatePipe::setThreadThresholdForTesting(std::size_t bytes) { threadThreshold.store(bytes); }

// An empty input is no stream: its hint, above what zlib takes, leaves the pipe invalid.
InflatePipe::InflatePipe(ByteView data, std::size_t limit)
    : InflatePipe(
          [data, given = false]() mutable {
              if (given) return ByteView();
              given = true;
              return data;
          },
          data.empty() ? std::numeric_limits<std::size_t>::max() : data.size(), limit) {}

InflatePipe::InflatePipe(Source source, std::size_t sizeHint, std::size_t limit)
    : source_(std::move(source)), limit_(limit) {
    if (sizeHint > UINT_MAX) return;
    useZeroingMemory(stream_);
    if (inflateInit2(&stream_, 31) != Z_OK) return;
    initialized_ = true;
    slotSize_ = firstSlotSize(sizeHint);
    if (sizeHint < threadThreshold.load()) return;
    try {
        worker_ = PipeThread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to spare: next() inflates in place.
    }
}

InflatePipe::~InflatePipe() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (initialized_) inflateEnd(&stream_);
}

bool InflatePipe::Slot::reserve(std::size_t size) {
    if (size_ >= size) return true;
    release();
    data_.reset(new (std::nothrow) std::uint8_t[size]);
    if (!data_) return false;
    size_ = size;
    return true;
}

void InflatePipe::Slot::release() noexcept {
    if (data_) secureZero(data_.get(), written_);
    data_.reset();
    size_ = 0;
    written_ = 0;
}

InflatePipe::Ready InflatePipe::inflateInto(std::size_t slot) {
    Slot& piece = slots_[slot];
    // The slot holds at most a piece already read; the one it replaces is wiped as it goes.
    // Without the memory for it the stream is reported failed, and the caller's buffered
    // road gives the answer.
    if (!piece.reserve(slotSize_)) return {0, Outcome::failed};
    stream_.next_out = piece.data();
    stream_.avail_out = static_cast<uInt>(piece.size());
    // Also when the source throws half way.
    struct Written {
        Slot& slot;
        const z_stream& stream;
        ~Written() { slot.wrote(slot.size() - stream.avail_out); }
    } written{piece, stream_};
    // Input is taken as the piece has room: a piece is full unless the stream ends or fails.
    int status = Z_OK;
    for (;;) {
        if (stream_.avail_in == 0 && !sourceEnded_) pull();
        status = inflate(&stream_, Z_NO_FLUSH);
        if (status != Z_OK || stream_.avail_out == 0 || (stream_.avail_in == 0 && sourceEnded_)) break;
    }
    // The rest of the source is read, and whatever it checks is checked, before the end is told.
    if (status == Z_STREAM_END) {
        while (!sourceEnded_) {
            stream_.avail_in = 0;
            pull();
        }
    }
    const std::size_t produced = piece.size() - stream_.avail_out;
    // A full piece: the stream is larger than guessed.
    if (stream_.avail_out == 0) slotSize_ = std::min(2 * slotSize_, pieceSize);
    total_ += produced;
    Outcome outcome = Outcome::more;
    if (total_ > limit_ || (status != Z_OK && status != Z_STREAM_END) ||
        (status == Z_OK && produced == 0 && stream_.avail_in == 0)) {
        outcome = Outcome::failed;
    } else if (status == Z_STREAM_END) {
        outcome = Outcome::ended;
    }
    return {produced, outcome};
}

void InflatePipe::pull() {
    if (input_.empty()) {
        input_ = source_();
        if (input_.empty()) {
            sourceEnded_ = true;
            return;
        }
    }
    const std::size_t take = std::min<std::size_t>(input_.size(), UINT_MAX);
    stream_.next_in = const_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(take);
    input_ = input_.subspan(take);
}

void InflatePipe::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // One slot stays with the reader; the rest are filled ahead of it.
        changed_.wait(lock, [&] { return made_ < taken_ + slotCount - 1 || stopping_; });
        if (stopping_) return;
        const std::size_t slot = made_ % slotCount;
        lock.unlock();
        Ready ready;
        try {
            ready = inflateInto(slot);
        } catch (...) {
            error_ = std::current_exception();
            ready = {0, Outcome::failed};
        }
        lock.lock();
        ready_[slot] = ready;
        ++made_;
        changed_.notify_all();
        if (ready.outcome != Outcome::more) return;
    }
}

InflatePipe::Piece InflatePipe::next() {
    if (!worker_.joinable()) {
        const Ready ready = inflateInto(0);
        return {ByteView(slots_[0].data(), ready.size), ready.outcome};
    }
    std::unique_lock lock(mutex_);
    // Taking the next piece gives the one held back to the worker.
    changed_.wait(lock, [&] { return made_ > taken_; });
    const std::size_t slot = taken_ % slotCount;
    const Ready ready = ready_[slot];
    ++taken_;
    if (ready.outcome == Outcome::failed && error_) std::rethrow_exception(error_);
    lock.unlock();
    changed_.notify_all();
    return {ByteView(slots_[slot].data(), ready.size), ready.outcome};
}

}  // namespace tessaly::KDBXCrypto
