#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaly {

using Task = std::function<void()>;

// A first-in, first-out queue served by one or more threads until it is stopped; stop
// lets the threads finish what was already queued.
class BlockingTaskQueue {
public:
    void push(Task task);
    void serve();
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
};

// Tasks kept until a test runs them on its own thread; tasks added while running run in
// the same call.
class ManualTaskList {
public:
    void push(Task task);
    std::size_t runUntilIdle();
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
};

// The main thread's queue: the session, view models and timers' callbacks run here, one
// task at a time in the order posted. The application plugs in the Qt event loop.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void post(Task task) = 0;
    // True on the thread that runs the posted tasks.
    virtual bool isCurrentThread() const = 0;
};

// A main queue on a thread of its own, for programs without an event loop. The destructor
// runs what was already posted, then joins.
class ThreadMainQueue final : public MainQueue {
public:
    ThreadMainQueue();
    ~ThreadMainQueue() override;
    ThreadMainQueue(const ThreadMainQueue&) = delete;
    ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

    void post(Task task) override;
    bool isCurrentThread() const override;

private:
    BlockingTaskQueue queue_;
    std::thread thread_;
};

// The test double: nothing runs until the test drains the queue on its own thread.
class ManualMainQueue final : public MainQueue {
public:
    void post(Task task) override { tasks_.push(std::move(task)); }
    bool isCurrentThread() const override { return true; }

    // Runs tasks until none is left, also those posted meanwhile; returns how many ran.
    std::size_t runUntilIdle() { return tasks_.runUntilIdle(); }
    std::size_t pendingCount() const { return tasks_.pendingCount(); }

private:
    ManualTaskList tasks_;
};

// Background work (reading, key derivation, saving) off the main thread.
class WorkerPool {
public:
    virtual ~WorkerPool() = default;
    virtual void submit(Task task) = 0;
};

// A fixed number of threads; the destructor finishes submitted work, then joins.
class ThreadWorkerPool final : public WorkerPool {
public:
    explicit ThreadWorkerPool(std::size_t threads = 0);  // 0: one per processor
    ~ThreadWorkerPool() override;
    ThreadWorkerPool(const ThreadWorkerPool&) = delete;
    ThreadWorkerPool& operator=(const ThreadWorkerPool&) = delete;

    void submit(Task task) override;

private:
    BlockingTaskQueue queue_;
    std::vector<std::thread> threads_;
};

// Runs work on the workers, then `then` on the main queue while the flag `alive` points to
// still reads true (its owner is gone otherwise). Without either queue both run at once,
// in the caller.
void runOffMain(MainQueue* mainQueue, WorkerPool* workers, const std::shared_ptr<bool>& alive, Task work, Task then);

// The test double: submitted work runs when the test says so, on the test's thread.
class ManualWorkerPool final : public WorkerPool {
public:
    void submit(Task task) override { tasks_.push(std::move(task)); }
    std::size_t runUntilIdle() { return tasks_.runUntilIdle(); }
    std::size_t pendingCount() const { return tasks_.pendingCount(); }

private:
    ManualTaskList tasks_;
};

}  // namespace tessaly
