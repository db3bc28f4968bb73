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

    GzipWriter gzip_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Two buffers: one filled by the caller while the worker compresses the other. Both
    // zero their storage when released, since they hold plaintext.
    std::vector<SecureBytes> buffers_ = std::vector<SecureBytes>(2);
    std::vector<std::size_t> free_{0, 1};
    std::deque<std::size_t> queued_;
    bool closing_ = false;
    bool abandoned_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

}  // namespace tessaly::KDBXCrypto
