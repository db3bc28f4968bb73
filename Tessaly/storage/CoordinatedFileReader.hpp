#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"

namespace tessaly::storage {

// Hands the first of several outcomes to one waiter; later outcomes are dropped.
template <class T>
class FirstResult {
public:
    using Outcome = std::variant<T, std::exception_ptr>;

    void resolve(Outcome outcome) {
        {
            std::lock_guard lock(mutex_);
            if (result_) return;
            result_ = std::move(outcome);
        }
        ready_.notify_all();
    }

    // Waits until an outcome arrives; gives its value or throws its error.
    T value() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return result_.has_value(); });
        return take();
    }

    // As value(), but delivers onTimeout first when nothing arrived within the limit.
    template <class Rep, class Period>
    T value(std::chrono::duration<Rep, Period> limit, const std::function<Outcome()>& onTimeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [&] { return result_.has_value(); })) result_ = onTimeout();
        return take();
    }

private:
    T take() {
        if (auto* error = std::get_if<std::exception_ptr>(&*result_)) std::rethrow_exception(*error);
        return std::get<T>(*result_);
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Outcome> result_;
};

enum class TimeoutErrorCode { timedOut };

class TimeoutError : public TypedError<TimeoutErrorCode> {
public:
    TimeoutError()
        : TypedError(TimeoutErrorCode::timedOut,
                     "The database file did not respond in time. Check that its server or network connection is "
                     "available.") {}
};

// Reads and writes of files that other programs may be changing at the same moment.
// Coordination is an advisory lock (shared for reads, exclusive for writes) on a lock file
// in the container named by the file's path, so it works across processes.
struct CoordinatedFileReader {
    using TimeoutError = storage::TimeoutError;

    static Bytes read(const std::filesystem::path& url);
    static Bytes readPrefix(const std::filesystem::path& url, std::size_t maxBytes);
    // Always atomic: readers see the old file or the whole new one.
    static void write(ByteView bytes, const std::filesystem::path& url);

    // Arms a timer that calls fire after the limit; tests inject one that fires on demand.
    using Timer = std::function<void(std::chrono::milliseconds limit, std::function<void()> fire)>;

    static constexpr std::chrono::seconds userWaitLimit{10};

    // Runs operation on a thread of its own and gives its outcome, or throws TimeoutError when
    // the limit passes first. The operation is never cancelled: it owns everything it touches
    // and its late outcome is dropped.
    template <class T>
    static T withTimeout(std::chrono::milliseconds limit, std::function<T()> operation, Timer timer = {}) {
        auto first = std::make_shared<FirstResult<T>>();
        std::thread([first, operation = std::move(operation)] {
            try {
                first->resolve(operation());
            } catch (...) {
                first->resolve(std::current_exception());
            }
        }).detach();
        if (timer) {
            timer(limit, [first] { first->resolve(std::make_exception_ptr(TimeoutError())); });
            return first->value();
        }
        return first->value(limit, [] { return std::make_exception_ptr(TimeoutError()); });
    }
};

}  // namespace tessaly::storage

namespace tessaly {
using storage::CoordinatedFileReader;
using storage::FirstResult;
}  // namespace tessaly
