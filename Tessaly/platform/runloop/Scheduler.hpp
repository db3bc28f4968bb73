#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

namespace detail {
struct TimerState {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
};
}  // namespace detail

// A scheduled callback. Cancelling (or destroying the handle) guarantees the callback does
// not start afterwards, even when its deadline has passed and it waits in the main queue.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Timer() { cancel(); }

    void cancel() noexcept {
        if (state_) state_->cancelled = true;
    }
    // Scheduled, not cancelled, and (one-shot) not yet fired.
    bool isActive() const noexcept { return state_ && !state_->cancelled && !state_->finished; }

private:
    std::shared_ptr<detail::TimerState> state_;
};

// One-shot and repeating timers whose callbacks run on the main thread. Deadlines follow
// the clock's uptime, so wall-clock changes do not move them.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    [[nodiscard]] virtual Timer schedule(double delaySeconds, Task callback) = 0;
    [[nodiscard]] virtual Timer scheduleRepeating(double intervalSeconds, Task callback) = 0;
};

// Shared bookkeeping of the two schedulers: pending timers ordered by deadline.
class TimerList {
public:
    struct Entry {
        double deadline;
        std::uint64_t order;
        double interval;  // 0 for one-shot
        std::shared_ptr<detail::TimerState> state;
        std::shared_ptr<Task> callback;
    };

    Timer add(double deadline, double interval, Task callback);
    // The earliest live entry due at or before the time, removed (a repeating one is put back
    // with its next deadline); none when nothing is due.
    std::optional<Entry> popDue(double time);
    std::optional<double> nextDeadline();
    std::size_t activeCount();

private:
    void dropCancelled();
    std::vector<Entry> entries_;
    std::uint64_t nextOrder_ = 0;
};

// Runs the callback of an entry unless it was cancelled meanwhile.
void fireTimer(const TimerList::Entry& entry);

// A thread that waits for deadlines and posts the callbacks to the main queue.
class ThreadScheduler final : public Scheduler {
public:
    ThreadScheduler(MainQueue& mainQueue, const Clock& clock = SystemClock::shared());
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    Timer schedule(double delaySeconds, Task callback) override;
    Timer scheduleRepeating(double intervalSeconds, Task callback) override;

private:
    Timer add(double delay, double interval, Task callback);
    void run();
    MainQueue& mainQueue_;
    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    TimerList timers_;
    bool stopping_ = false;
    std::thread thread_;
};

// The test double: callbacks run on the test's thread when the test advances the clock.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(ManualClock& clock) : clock_(clock) {}

    Timer schedule(double delaySeconds, Task callback) override;
    Timer scheduleRepeating(double intervalSeconds, Task callback) override;

    // Moves the clock forward, stopping at each deadline on the way to run its callback.
    void advance(double seconds);
    // Runs what is due now without moving the clock.
    void runDue();
    std::size_t activeTimerCount();

private:
    ManualClock& clock_;
    std::mutex mutex_;
    TimerList timers_;
};

}  // namespace tessaly
