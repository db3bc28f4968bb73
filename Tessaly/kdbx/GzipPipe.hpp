#pragma once

// Compresses on a second thread while the caller produces the next piece of input: the
// member is the one GzipWriter builds, since its bytes do not depend on how the input
// was split or when it arrived.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Tessaly/kdbx/Gzip.hpp"

namespace tessaly::KDBXCrypto {

class GzipPipe {
public:
    // Throws CryptoError compressionFailed. Without a thread it compresses in the caller.
    GzipPipe();
    // Stops the worker; pending input is dropped.
    ~GzipPipe();
    GzipPipe(const GzipPipe&) = delete;
    GzipPipe& operator=(const GzipPipe&) = delete;

    // Copies the piece and queues it; waits while both buffers are queued. Throws the
    // worker's CryptoError.
    void write(ByteView piece);
    // Waits for the queued input and ends the member. Throws CryptoError compressionFailed.
    SecureBytes finish();

private:
    void work();
    void stop(bool abandon);

    // A piece of input and what deflate made of it.
    struct Slot {
        SecureBytes input;
        SecureBytes output;
    };
    // Takes a compressed slot back: its output joins the member on the caller's thread,
    // whose heap already holds the memory the member needs.
    void collect(Slot& slot);

    GzipWriter gzip_;
    SecureBytes member_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Two slots: one filled by the caller while the worker compresses the other. Every
    // buffer zeroes its storage when released, since they hold plaintext.
    std::vector<Slot> slots_ = std::vector<Slot>(2);
    // Slots come back in the order they were queued, so outputs join in input order.
    std::deque<std::size_t> free_{0, 1};
    std::deque<std::size_t> queued_;
    bool closing_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

}  // namespace tessaly::KDBXCrypto
