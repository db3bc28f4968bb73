/*
 * Keeps timers in a list and fires them when the clock's uptime reaches their deadline. Both
 * schedulers take due entries from the same kind of list under their mutex; one posts them from
 * its own thread to the main queue, the other runs them directly while stepping a manual clock.
 * The handle and the list entry share a small state object, so cancelling needs no access to the
 * list.
 */
#include "Tessaly/platform/runloop/Scheduler.hpp"

#include <algorithm>
#include <chrono>

namespace tessaly {
namespace {

// A repeating timer needs a positive interval, else it would fire forever at one instant.
constexpr double minimumInterval = 0.001;

// A negative delay, or one that is not a number, becomes 0 and is due at once.
double sanitizedDelay(double seconds) { return seconds > 0 ? seconds : 0; }

}  // namespace

Timer TimerList::add(double deadline, double interval, Task callback) {
    auto state = std::make_shared<detail::TimerState>();
    entries_.push_back({deadline, nextOrder_++, interval, state, std::make_shared<Task>(std::move(callback))});
    return Timer(state);
}

void TimerList::dropCancelled() {
    // Cancelling only sets a flag; the entry itself leaves the list here, at the next query.
    std::erase_if(entries_, [](const Entry& e) { return e.state->cancelled.load(); });
}

std::optional<TimerList::Entry> TimerList::popDue(double time) {
    dropCancelled();
    auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        // Equal deadlines fall back to the order of adding, so such timers fire first come, first
        // served.
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    if (earliest == entries_.end() || earliest->deadline > time) return std::nullopt;
    // Copied before the entry changes, because the caller needs the deadline that has just been
    // reached.
    Entry due = *earliest;
    if (due.interval > 0) {
        // Counted from the old deadline, not from the present time, so late polling causes no
        // drift. With deadline 10 and interval 5, polling until nothing is due at time 21 yields
        // 10, 15 and 20 and leaves 25.
        earliest->deadline += due.interval;
        // A fresh number puts the timer behind others that share its new deadline.
        earliest->order = nextOrder_++;
    } else {
        entries_.erase(earliest);
    }
    return due;
}

std::optional<double> TimerList::nextDeadline() {
    dropCancelled();
    std::optional<double> next;
    for (const auto& e : entries_) {
        if (!next || e.deadline < *next) next = e.deadline;
    }
    return next;
}

std::size_t TimerList::activeCount() {
    dropCancelled();
    return entries_.size();
}

void fireTimer(const TimerList::Entry& entry) {
    // Checked again here, as the handle may have been cancelled after the entry was popped.
    if (entry.state->cancelled) return;
    // Set before the call, so a one-shot timer already reads as inactive inside its own callback.
    if (entry.interval <= 0) entry.state->finished = true;
    (*entry.callback)();
}

// Thread-backed.

ThreadScheduler::ThreadScheduler(MainQueue& mainQueue, const Clock& clock)
    : mainQueue_(mainQueue), clock_(clock), thread_([this] { run(); }) {}

ThreadScheduler::~ThreadScheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Timer ThreadScheduler::add(double delay, double interval, Task callback) {
    Timer timer;
    {
        std::lock_guard lock(mutex_);
        timer = timers_.add(clock_.uptime() + delay, interval, std::move(callback));
    }
    // The new deadline may be earlier than the one the thread is waiting for, so it has to work
    // out its wait again.
    wake_.notify_all();
    return timer;
}

Timer ThreadScheduler::schedule(double delaySeconds, Task callback) {
    return add(sanitizedDelay(delaySeconds), 0, std::move(callback));
}

Timer ThreadScheduler::scheduleRepeating(double intervalSeconds, Task callback) {
    double interval = std::max(intervalSeconds, minimumInterval);
    // The first call comes after one full interval, not at once.
    return add(interval, interval, std::move(callback));
}

void ThreadScheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        while (auto due = timers_.popDue(clock_.uptime())) {
            mainQueue_.post([entry = std::move(*due)] { fireTimer(entry); });
        }
        auto next = timers_.nextDeadline();
        // Waits are capped at a second: the wait's own clock stops while the machine sleeps,
        // the deadlines' clock does not.
        double wait = next ? std::clamp(*next - clock_.uptime(), 0.0, 1.0) : 1.0;
        // Releases the mutex while waiting, which lets add and the destructor in. An early wake
        // does no harm, since the loop reads the deadlines afresh.
        wake_.wait_for(lock, std::chrono::duration<double>(wait));
    }
}

// Manual.

Timer ManualScheduler::schedule(double delaySeconds, Task callback) {
    std::lock_guard lock(mutex_);
    return timers_.add(clock_.uptime() + sanitizedDelay(delaySeconds), 0, std::move(callback));
}

Timer ManualScheduler::scheduleRepeating(double intervalSeconds, Task callback) {
    std::lock_guard lock(mutex_);
    double interval = std::max(intervalSeconds, minimumInterval);
    return timers_.add(clock_.uptime() + interval, interval, std::move(callback));
}

void ManualScheduler::advance(double seconds) {
    // Fixed once at the start, so timers added by callbacks also run in this call if they fall due
    // by then.
    double target = clock_.uptime() + sanitizedDelay(seconds);
    for (;;) {
        std::optional<TimerList::Entry> due;
        {
            std::lock_guard lock(mutex_);
            due = timers_.popDue(target);
        }
        if (!due) break;
        // From 1000, advance(10) with a 4-second repeating timer stops at 1004 and 1008, then ends
        // at 1010. An overdue entry leaves the clock where it is.
        if (due->deadline > clock_.uptime()) clock_.advance(due->deadline - clock_.uptime());
        // Run without the mutex, so the callback can schedule further timers.
        fireTimer(*due);
    }
    if (target > clock_.uptime()) clock_.advance(target - clock_.uptime());
}

void ManualScheduler::runDue() { advance(0); }

std::size_t ManualScheduler::activeTimerCount() {
    std::lock_guard lock(mutex_);
    return timers_.activeCount();
}

}  // namespace tessaly
