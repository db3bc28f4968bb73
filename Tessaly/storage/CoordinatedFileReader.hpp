#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly::storage {

// A value, or the error that came instead.
template <class T>
using Outcome = std::variant<T, std::exception_ptr>;

// The value of an outcome, or its error thrown.
template <class T>
T valueOf(Outcome<T> outcome) {
    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    return std::get<T>(std::move(outcome));
}

// Hands the first of several outcomes to one waiter; later outcomes are dropped.
template <class T>
class FirstResult {
public:
    using Outcome = storage::Outcome<T>;

    void resolve(Outcome outcome) {
        {
            std::lock_guard lock(mutex_);
            if (result_) return;
            result_ = std::move(outcome);
        }
        ready_.notify_all();
    }

    // Waits until an outcome arrives; gives its value or throws its error. Once: the outcome
    // is moved out, so the error goes with the waiter, whichever thread drops this last.
    T value() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return result_.has_value(); });
        return take();
    }

private:
    T take() { return valueOf<T>(std::move(*result_)); }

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
    // The same for the program's own copies in the container: a link planted at the path
    // is refused, never followed.
    static void writeOwn(ByteView bytes, const std::filesystem::path& url);

    static constexpr std::chrono::seconds userWaitLimit{10};

    // Where an operation runs: by default a thread of its own, since a stalled file may
    // block it for good and must not hold up anything else.
    using Start = std::function<void(Task)>;
    static void startOnOwnThread(Task task);

    // Runs the operation and calls completion on the main queue with its outcome, or with
    // TimeoutError when the limit passes first on the scheduler's clock (one that keeps
    // counting while the machine sleeps). Returns at once, so the main thread never waits.
    // The operation is never cancelled: it owns everything it touches and its late outcome
    // is dropped. Call on the main queue; the queue and scheduler outlive the operation.
    template <class T>
    static void withTimeout(std::chrono::milliseconds limit, std::function<T()> operation, MainQueue& mainQueue,
                            Scheduler& scheduler, std::function<void(Outcome<T>)> completion,
                            const Start& start = startOnOwnThread) {
        // Touched on the main queue only, so the first outcome to arrive there wins.
        struct Race {
            std::function<void(Outcome<T>)> completion;
            Timer timer;
        };
        auto race = std::make_shared<Race>();
        race->completion = std::move(completion);
        auto finish = [race](Outcome<T> outcome) {
            if (!race->completion) return;
            race->timer.cancel();
            auto complete = std::move(race->completion);
            race->completion = nullptr;
            complete(std::move(outcome));
        };
        race->timer = scheduler.schedule(std::chrono::duration<double>(limit).count(),
                                         [finish] { finish(std::make_exception_ptr(TimeoutError())); });
        start([operation = std::move(operation), &mainQueue, finish] { runThenPost<T>(operation, mainQueue, finish); });
    }

    // The read under the limit as withTimeout runs it; then, once it answered, `next` with its
    // value on a start of its own and without that limit, as a step with a wait limit of its
    // own (the list's lock) must say why it gave up in its own words, never as a file that
    // did not answer. An error of the read skips `next`.
    template <class T, class U>
    static void withTimeoutThen(std::chrono::milliseconds limit, std::function<T()> operation,
                                std::function<U(T)> next, MainQueue& mainQueue, Scheduler& scheduler,
                                std::function<void(Outcome<U>)> completion, const Start& start = startOnOwnThread) {
        withTimeout<T>(
            limit, std::move(operation), mainQueue, scheduler,
            [next = std::move(next), completion = std::move(completion), &mainQueue, start](Outcome<T> read) {
                if (auto* error = std::get_if<std::exception_ptr>(&read)) return completion(*error);
                start([next, value = std::get<T>(std::move(read)), &mainQueue, completion] {
                    runThenPost<U>([&] { return next(value); }, mainQueue, completion);
                });
            },
            start);
    }

private:
    // Runs the operation here and hands its outcome to `deliver` on the main queue.
    template <class T, class Operation, class Deliver>
    static void runThenPost(const Operation& operation, MainQueue& mainQueue, Deliver deliver) {
        Outcome<T> outcome = std::exception_ptr();
        try {
            outcome = operation();
        } catch (...) {
            outcome = std::current_exception();
        }
        mainQueue.post([deliver = std::move(deliver), outcome = std::move(outcome)]() mutable {
            deliver(std::move(outcome));
        });
    }
};

}  // namespace tessaly::storage

namespace tessaly {
using storage::CoordinatedFileReader;
using storage::FirstResult;
using storage::Outcome;
}  // namespace tessaly
