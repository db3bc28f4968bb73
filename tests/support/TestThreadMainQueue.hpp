#pragma once

// The main queue of a test on real workers: they post from their own threads, and the
// test's thread runs the tasks one at a time, as the application's event loop does on the
// main thread. The test waits on the queue itself, never on the clock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly::testing {

class TestThreadMainQueue final : public MainQueue {
public:
    // Notifies under the lock: once the test saw the task it may end and take the queue
    // along, while a thread of its own that posted (a file read's) is still running.
    void post(Task task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        posted_.notify_one();
    }
    bool isCurrentThread() const override { return std::this_thread::get_id() == owner_; }

    // Runs the posted tasks until `done` holds, asked before each task. Whenever no task
    // waits, the thread first does what `meanwhile` does (the user at work while the workers
    // run) for as long as it returns true, then waits for the next post. False when `limit`
    // passed first: a task that never comes fails the test instead of hanging it.
    bool runUntil(const std::function<bool()>& done, const std::function<bool()>& meanwhile = {},
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (meanwhile && isEmpty() && meanwhile()) continue;
            Task task;
            {
                std::unique_lock lock(mutex_);
                if (!posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
        return done();
    }

    // Runs what was posted so far, and what those tasks post; the count that ran.
    std::size_t runPosted() {
        std::size_t ran = 0;
        while (!isEmpty()) {
            Task task;
            {
                std::lock_guard lock(mutex_);
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
            ++ran;
        }
        return ran;
    }

private:
    bool isEmpty() {
        std::lock_guard lock(mutex_);
        return tasks_.empty();
    }

    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;
};

}  // namespace tessaly::testing
