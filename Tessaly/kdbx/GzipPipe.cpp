#include "Tessaly/kdbx/GzipPipe.hpp"

#include <algorithm>
#include <climits>
#include <system_error>

#include "Tessaly/kdbx/KDBXErrors.hpp"
#include "Tessaly/kdbx/ZlibMemory.hpp"
#include "Tessaly/platform/Parallel.hpp"

namespace tessaly::KDBXCrypto {

namespace {

[[noreturn]] void fail() { throw CryptoError(CryptoErrorCode::compressionFailed); }

// The header zlib writes for a gzip member at the default level on Unix: no name, no time.
constexpr std::uint8_t gzipHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

void appendLittleEndian(SecureBytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

static_assert(GzipPipe::blockSize + GzipPipe::dictionarySize < UINT_MAX / 2, "zlib's counters are 32-bit");

}  // namespace

std::size_t GzipPipe::defaultWorkers() {
    // Deflate is the save's slowest stage and bound by the processor alone, so it takes one
    // worker per processor, not the small bound for threads that share the disk. Past eight
    // the serializer feeding them is the slower side and each worker only adds memory.
    const std::size_t processors = std::min<std::size_t>(usableProcessors(), 8);
    return processors > 1 ? processors : 0;
}

GzipPipe::Deflater::Deflater() {
    useZeroingMemory(z);
    // Raw deflate: the pipe writes the gzip header and trailer itself.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) fail();
}

GzipPipe::Deflater::~Deflater() { deflateEnd(&z); }

void GzipPipe::Deflater::compress(Slot& slot) {
    if (deflateReset(&z) != Z_OK) fail();
    if (slot.dictionary > 0 && deflateSetDictionary(&z, slot.input.data(), static_cast<uInt>(slot.dictionary)) != Z_OK) {
        fail();
    }
    const std::uint8_t* data = slot.input.data() + slot.dictionary;
    const std::size_t length = slot.input.size() - slot.dictionary;
    slot.crc = static_cast<std::uint32_t>(crc32_z(0, data, length));
    // zlib counts in 32 bits: a lead may be larger than that, so input and room go in turns.
    constexpr std::size_t turn = std::size_t{1} << 30;
    std::size_t fed = 0;
    SecureBytes& output = slot.output;
    output.clear();
    // Room for what text usually shrinks to; incompressible input grows it below. Sized
    // to the bound, every slot would hold (and zero) a block's worth it rarely needs.
    output.resize(std::min<std::size_t>(deflateBound(&z, static_cast<uLong>(std::min(length, turn))) + 16,
                                        length / 4 + 16384));
    std::size_t used = 0;
    for (;;) {
        if (z.avail_in == 0 && fed < length) {
            const std::size_t take = std::min(length - fed, turn);
            z.next_in = const_cast<Bytef*>(data + fed);
            z.avail_in = static_cast<uInt>(take);
            fed += take;
        }
        const bool allGiven = fed == length;
        // A sync flush ends a block on a byte boundary with an empty stored block, not final,
        // so the next block's deflate may follow it directly; the last block ends the stream.
        const int flush = !allGiven ? Z_NO_FLUSH : slot.last ? Z_FINISH : Z_SYNC_FLUSH;
        if (output.size() - used < 4096) output.resize(std::max(2 * output.size(), used + 65536));
        const std::size_t room = std::min(output.size() - used, turn);
        z.next_out = output.data() + used;
        z.avail_out = static_cast<uInt>(room);
        const int status = deflate(&z, flush);
        used += room - z.avail_out;
        if (status == Z_STREAM_END && slot.last) break;
        if (status != Z_OK && status != Z_BUF_ERROR) fail();
        if (!slot.last && allGiven && z.avail_in == 0 && z.avail_out != 0) break;
    }
    output.resize(used);
}

GzipPipe::GzipPipe(std::size_t workers, Output output, bool leadLater)
    : output_(std::move(output)), leadLater_(leadLater), workersWanted_(workers) {
    // A block for each worker, the one the caller fills and the one just handed over, kept
    // for its dictionary. More kept the workers no busier and the save's memory above the
    // open's. A slot takes its room when first filled.
    slots_.resize(workers + 2);
    if (!leadLater) member_.assign(std::begin(gzipHeader), std::end(gzipHeader));
}

GzipPipe::Lead GzipPipe::lead(SecureBytes input) {
    Slot slot;
    slot.input = std::move(input);
    Deflater().compress(slot);
    Lead out;
    out.length = slot.input.size();
    out.crc = slot.crc;
    SecureBytes().swap(slot.input);
    // The header goes in front of the deflate output in its own storage, not beside a copy.
    out.bytes = std::move(slot.output);
    out.bytes.insert(out.bytes.begin(), std::begin(gzipHeader), std::end(gzipHeader));
    return out;
}

void GzipPipe::emit(ByteView bytes) {
    if (!output_) {
        member_.insert(member_.end(), bytes.begin(), bytes.end());
        return;
    }
    // The header goes out ahead of the first block.
    if (!member_.empty()) {
        const SecureBytes header = std::move(member_);
        member_.clear();
        output_(header);
    }
    output_(bytes);
}

void GzipPipe::startWorkers() {
    workersStarted_ = true;
    workers_.reserve(workersWanted_);
    for (std::size_t i = 0; i < workersWanted_; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the others, or the caller, do its share
        }
    }
}

GzipPipe::~GzipPipe() { stop(); }

void GzipPipe::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void GzipPipe::work() {
    std::unique_ptr<Deflater> deflater;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queued_.empty() || stopping_; });
        if (stopping_) return;
        const std::size_t index = queued_.front();
        queued_.pop_front();
        lock.unlock();
        std::exception_ptr error;
        try {
            if (!deflater) deflater = std::make_unique<Deflater>();
            deflater->compress(slots_[index]);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        slots_[index].done = true;
        if (error && !error_) error_ = error;
        changed_.notify_all();
    }
}

void GzipPipe::rethrowIfFailed() {
    if (error_) std::rethrow_exception(error_);
}

void GzipPipe::collectOldest(std::unique_lock<std::mutex>& lock) {
    const std::size_t index = inFlight_.front();
    Slot& slot = slots_[index];
    changed_.wait(lock, [&] { return slot.done || error_; });
    rethrowIfFailed();
    inFlight_.pop_front();
    slot.done = false;
    lock.unlock();
    const std::size_t length = slot.input.size() - slot.dictionary;
    crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, slot.crc, static_cast<z_off_t>(length)));
    total_ += length;
    // Cleared, not released: the next block in this slot reuses the room.
    struct Clear {
        SecureBytes& output;
        ~Clear() { output.clear(); }
    } clear{slot.output};
    emit(slot.output);
    lock.lock();
}

void GzipPipe::submit(bool last) {
    const std::size_t handed = filling_;
    slots_[handed].last = last;
    // A payload of one block is deflated here: a small save starts no thread.
    if (!last && !workersStarted_) startWorkers();
    std::unique_lock lock(mutex_);
    rethrowIfFailed();
    inFlight_.push_back(handed);
    if (workers_.empty()) {
        lock.unlock();
        if (!callerDeflater_) callerDeflater_ = std::make_unique<Deflater>();
        callerDeflater_->compress(slots_[handed]);
        lock.lock();
        slots_[handed].done = true;
        collectOldest(lock);
    } else {
        queued_.push_back(handed);
        changed_.notify_all();
    }
    if (last) {
        while (!inFlight_.empty()) collectOldest(lock);
        return;
    }
    // Slots go round in order, so the next one, if still in flight, is the oldest there.
    const std::size_t next = (handed + 1) % slots_.size();
    while (std::find(inFlight_.begin(), inFlight_.end(), next) != inFlight_.end()) collectOldest(lock);
    lock.unlock();
    // Only full blocks are handed over before the last, so the dictionary is the end of the
    // block just handed over; a worker may be reading it too, which reading here does not
    // disturb.
    const Slot& previous = slots_[handed];
    Slot& slot = slots_[next];
    slot.input.clear();
    slot.input.reserve(dictionarySize + blockSize);
    slot.input.insert(slot.input.end(), previous.input.end() - dictionarySize, previous.input.end());
    slot.dictionary = dictionarySize;
    filling_ = next;
}

void GzipPipe::write(ByteView piece) {
    if (finished_) fail();
    while (!piece.empty()) {
        Slot& slot = slots_[filling_];
        const std::size_t room = slot.dictionary + blockSize - slot.input.size();
        const std::size_t take = std::min(room, piece.size());
        slot.input.insert(slot.input.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
        piece = piece.subspan(take);
        if (take == room) submit(false);
    }
}

SecureBytes GzipPipe::finish(const Lead* lead) {
    if (finished_ || (lead != nullptr) != leadLater_) fail();
    finished_ = true;
    submit(true);
    stop();
    std::uint32_t crc = crc_;
    std::uint64_t total = total_;
    if (lead) {
        crc = static_cast<std::uint32_t>(crc32_combine(lead->crc, crc_, static_cast<z_off_t>(total_)));
        total += lead->length;
    }
    SecureBytes trailer;
    appendLittleEndian(trailer, crc);
    appendLittleEndian(trailer, static_cast<std::uint32_t>(total));
    emit(trailer);
    return std::move(member_);
}

}  // namespace tessaly::KDBXCrypto
