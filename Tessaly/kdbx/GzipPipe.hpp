#pragma once

// Compresses on worker threads while the caller produces the next piece of input. The input
// is cut into blocks that are deflated independently, each primed with the 32 KiB of input
// before it, so any number of workers can share the work; each block but the last ends
// with a sync flush (byte-aligned, not final), and the raw deflate of the blocks joined in
// order, inside one gzip header and trailer, is a single member that any inflater reads.
// The bytes depend only on the input: not on how it was split into pieces, nor on how
// many workers there were.

#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Tessaly/platform/Bytes.hpp"

namespace tessaly::KDBXCrypto {

class GzipPipe {
public:
    // Input per block, and the window each block is primed with.
    static constexpr std::size_t blockSize = std::size_t{256} << 10;
    static constexpr std::size_t dictionarySize = std::size_t{32} << 10;
    // Workers by default: one per processor this process may run on, at most eight; none
    // on a single processor, where the caller compresses.
    static std::size_t defaultWorkers();

    // Receives the member in order, on the caller's thread, as the blocks are joined.
    using Output = std::function<void(ByteView)>;

    // The member's start when its first input comes last: the gzip header and that input
    // deflated as a block of its own, ended by a sync flush. The blocks of a pipe made with
    // leadLater go after it, and its CRC and length go into their trailer.
    struct Lead {
        SecureBytes bytes;
        std::uint32_t crc = 0;
        std::uint64_t length = 0;
    };
    static Lead lead(SecureBytes input);

    // Without workers (none asked for, or no thread to be had) it compresses in the caller,
    // with the same bytes. The workers start with the second block. With an output, the
    // member is handed to it as it is joined instead of being collected; an output that
    // throws stops the pipe with its error.
    // With leadLater the member's header is left to a Lead (see there), and the first block
    // is deflated without a dictionary.
    explicit GzipPipe(std::size_t workers = defaultWorkers(), Output output = {}, bool leadLater = false);
    // Stops the workers; pending input is dropped, every buffer wiped.
    ~GzipPipe();
    GzipPipe(const GzipPipe&) = delete;
    GzipPipe& operator=(const GzipPipe&) = delete;

    // Copies the piece into blocks and hands full blocks to the workers; waits while every
    // block is in use. Throws a worker's CryptoError.
    void write(ByteView piece);
    // Compresses the last block, waits for the others and returns the member (empty when
    // it went to the output). The pipe takes no more input. Throws CryptoError
    // compressionFailed. A pipe made with leadLater is given its Lead here.
    SecureBytes finish(const Lead* lead = nullptr);

    // The workers running: none until the input passes one block.
    std::size_t workers() const { return workers_.size(); }

private:
    // One block: its dictionary (the 32 KiB of input before it) followed by its input, and
    // what deflate made of it. Both hold plaintext and zero their storage when released.
    struct Slot {
        SecureBytes input;
        std::size_t dictionary = 0;
        bool last = false;
        SecureBytes output;
        std::uint32_t crc = 0;
        bool done = false;
    };
    // A raw deflate stream per thread, reset for each block; its memory is zeroed when
    // released.
    struct Deflater {
        Deflater();
        ~Deflater();
        Deflater(const Deflater&) = delete;
        Deflater& operator=(const Deflater&) = delete;
        void compress(Slot& slot);
        z_stream z{};
    };

    void startWorkers();
    void work();
    void stop();
    // Hands the filling slot over and starts the next one with its dictionary.
    void submit(bool last);
    // Waits for the oldest block in flight and appends its output to the member.
    void collectOldest(std::unique_lock<std::mutex>& lock);
    void rethrowIfFailed();
    void emit(ByteView bytes);

    std::vector<Slot> slots_;
    std::size_t filling_ = 0;
    // Blocks handed over and not yet joined to the member, oldest first.
    std::deque<std::size_t> inFlight_;
    std::deque<std::size_t> queued_;
    // Compresses in the caller when there are no workers.
    std::unique_ptr<Deflater> callerDeflater_;
    SecureBytes member_;
    Output output_;
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
    bool leadLater_ = false;
    bool finished_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::size_t workersWanted_;
    bool workersStarted_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tessaly::KDBXCrypto
