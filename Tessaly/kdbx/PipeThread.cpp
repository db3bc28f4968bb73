#include "Tessaly/kdbx/PipeThread.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tessaly::KDBXCrypto {

struct PipeThread::Job {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};

namespace {

// A thread kept for later jobs, and the one job it may hold.
struct Parked {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> task;
    std::shared_ptr<PipeThread::Job> job;
    bool leave = false;
    std::thread thread;
};

struct Pool {
    std::mutex mutex;
    std::vector<Parked*> idle;
    // Threads that found no room to park: joined by the next start or keepParked(), so
    // that none outlives the count it was kept under.
    std::vector<Parked*> retired;
    std::size_t keep = 0;
};

// Never destroyed: parked threads may still wait on it while the process exits.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

void end(Parked* parked) {
    parked->thread.join();
    delete parked;
}

void reapRetired() {
    std::vector<Parked*> retired;
    {
        Pool& threads = pool();
        std::lock_guard lock(threads.mutex);
        retired.swap(threads.retired);
    }
    for (Parked* parked : retired) end(parked);
}

void runParked(Parked* self) {
    for (;;) {
        std::function<void()> task;
        std::shared_ptr<PipeThread::Job> job;
        {
            std::unique_lock lock(self->mutex);
            self->changed.wait(lock, [&] { return self->task != nullptr || self->leave; });
            if (self->leave) return;
            task = std::move(self->task);
            self->task = nullptr;
            job = std::move(self->job);
        }
        task();
        // What the job captured goes before the owner hears it has ended.
        task = nullptr;
        // Parked (or retired) before the owner hears, so a job started right after finds it.
        bool parked = false;
        {
            Pool& threads = pool();
            std::lock_guard lock(threads.mutex);
            parked = threads.idle.size() < threads.keep;
            (parked ? threads.idle : threads.retired).push_back(self);
        }
        {
            std::lock_guard lock(job->mutex);
            job->done = true;
        }
        job->ended.notify_all();
        if (!parked) return;
    }
}

}  // namespace

PipeThread::PipeThread(std::function<void()> job) {
    reapRetired();
    Pool& threads = pool();
    Parked* parked = nullptr;
    bool keep = false;
    {
        std::lock_guard lock(threads.mutex);
        keep = threads.keep > 0;
        if (!threads.idle.empty()) {
            parked = threads.idle.back();
            threads.idle.pop_back();
        }
    }
    if (!keep && !parked) {
        own_ = std::thread(std::move(job));
        return;
    }
    auto state = std::make_shared<Job>();
    if (!parked) {
        auto fresh = std::make_unique<Parked>();
        // Held while the thread starts: its first look at the job comes after the handle is set.
        std::lock_guard lock(fresh->mutex);
        fresh->task = std::move(job);
        fresh->job = state;
        fresh->thread = std::thread(runParked, fresh.get());
        (void)fresh.release();
    } else {
        {
            std::lock_guard lock(parked->mutex);
            parked->task = std::move(job);
            parked->job = state;
        }
        parked->changed.notify_one();
    }
    job_ = std::move(state);
}

PipeThread& PipeThread::operator=(PipeThread&& other) noexcept {
    if (this != &other) {
        join();
        own_ = std::move(other.own_);
        job_ = std::move(other.job_);
    }
    return *this;
}

PipeThread::~PipeThread() { join(); }

void PipeThread::join() {
    if (own_.joinable()) own_.join();
    if (job_) {
        std::unique_lock lock(job_->mutex);
        job_->ended.wait(lock, [&] { return job_->done; });
        lock.unlock();
        job_.reset();
    }
}

void PipeThread::keepParked(std::size_t count) {
    std::vector<Parked*> leaving;
    {
        Pool& threads = pool();
        std::lock_guard lock(threads.mutex);
        threads.keep = count;
        while (threads.idle.size() > count) {
            leaving.push_back(threads.idle.back());
            threads.idle.pop_back();
        }
    }
    for (Parked* parked : leaving) {
        {
            std::lock_guard lock(parked->mutex);
            parked->leave = true;
        }
        parked->changed.notify_one();
        end(parked);
    }
    reapRetired();
}

std::size_t PipeThread::parkedCount() {
    Pool& threads = pool();
    std::lock_guard lock(threads.mutex);
    return threads.idle.size();
}

}  // namespace tessaly::KDBXCrypto
