/*
 * Moves tasks between threads through locked queues, with thread-backed versions for programs and
 * hand-driven ones that run on the caller's thread. In both, a task is taken out under the lock
 * and run after it is released, so a task may itself add more. The thread-backed owners stop their
 * queue and then join, which lets queued tasks finish first.
 */
#include "Tessaly/platform/runloop/MainQueue.hpp"

#include <algorithm>

namespace tessaly {

void BlockingTaskQueue::push(Task task) {
    // Woken under the lock: the serving thread cannot take the task, run it and let the queue
    // be destroyed while this thread is still signalling the condition.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
}

void BlockingTaskQueue::serve() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // The condition is tested before sleeping, so a task pushed or a stop made earlier is
            // not missed.
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue here means stopping; while tasks remain, the loop goes on serving
            // them even after stop.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void BlockingTaskQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Every serving thread has to wake and see the flag, not just one.
    wake_.notify_all();
}

ThreadMainQueue::ThreadMainQueue() : thread_([this] { queue_.serve(); }) {}

ThreadMainQueue::~ThreadMainQueue() {
    // Must come before the join, or serve would keep waiting and the join would never return.
    queue_.stop();
    thread_.join();
}

void ThreadMainQueue::post(Task task) { queue_.push(std::move(task)); }

bool ThreadMainQueue::isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

ThreadWorkerPool::ThreadWorkerPool(std::size_t threads) {
    // hardware_concurrency may report 0 when the number is unknown; one thread is started then.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { queue_.serve(); });
}

ThreadWorkerPool::~ThreadWorkerPool() {
    queue_.stop();
    for (auto& t : threads_) t.join();
}

void ThreadWorkerPool::submit(Task task) { queue_.push(std::move(task)); }

void ManualTaskList::push(Task task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

std::size_t ManualTaskList::runUntilIdle() {
    std::size_t ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ++ran;
    }
}

std::size_t ManualTaskList::pendingCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

void runOffMain(MainQueue* mainQueue, WorkerPool* workers, const std::shared_ptr<bool>& alive, Task work, Task then) {
    if (!mainQueue || !workers) {
        work();
        then();
        return;
    }
    // A weak pointer keeps the queued work from prolonging the flag's life, so an owner that drops
    // it also cancels `then`.
    std::weak_ptr<bool> weak = alive;
    workers->submit([work = std::move(work), then = std::move(then), weak, mainQueue]() mutable {
        work();
        mainQueue->post([then = std::move(then), weak] {
            // Tested on the main queue just before the call, since the owner may go away while
            // work runs or while this task waits.
            if (auto living = weak.lock(); living && *living) then();
        });
    });
}

}  // namespace tessaly
