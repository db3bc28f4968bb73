#include "Tessaly/kdbx/GzipPipe.hpp"

#include <system_error>

#include "Tessaly/kdbx/KDBXErrors.hpp"

namespace tessaly::KDBXCrypto {

GzipPipe::GzipPipe() {
    try {
        worker_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to spare: write() compresses in place.
    }
}

GzipPipe::~GzipPipe() { stop(true); }

void GzipPipe::stop(bool abandon) {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        abandoned_ = abandoned_ || abandon;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void GzipPipe::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
        if (abandoned_ || queued_.empty()) return;
        const std::size_t index = queued_.front();
        queued_.pop_front();
        lock.unlock();
        std::exception_ptr error;
        try {
            gzip_.write(slots_[index].input, slots_[index].output);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        free_.push_back(index);
        if (error) {
            error_ = error;
            changed_.notify_all();
            return;
        }
        changed_.notify_all();
    }
}

void GzipPipe::collect(Slot& slot) {
    member_.insert(member_.end(), slot.output.begin(), slot.output.end());
    slot.output.clear();
}

void GzipPipe::write(ByteView piece) {
    if (!worker_.joinable()) {
        gzip_.write(piece, member_);
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || error_; });
    if (error_) std::rethrow_exception(error_);
    const std::size_t index = free_.front();
    free_.pop_front();
    lock.unlock();
    Slot& slot = slots_[index];
    collect(slot);
    slot.input.assign(piece.begin(), piece.end());
    // Room for what deflate makes of the piece, taken here rather than on the worker.
    slot.output.reserve(piece.size() + piece.size() / 8 + 65536);
    lock.lock();
    queued_.push_back(index);
    lock.unlock();
    changed_.notify_all();
}

SecureBytes GzipPipe::finish() {
    stop(false);
    if (error_) std::rethrow_exception(error_);
    for (const std::size_t index : free_) collect(slots_[index]);
    gzip_.finish(member_);
    return std::move(member_);
}

}  // namespace tessaly::KDBXCrypto
