#pragma once

// The second thread of a reading pipe (inflate, XML replay). Each job gets a thread of its
// own that ends with it, unless the process asks to keep finished threads parked for the
// next job: one that reads thousands of small files in a row (the payload fuzz target)
// would otherwise spend more on starting threads than on reading.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace tessaly::KDBXCrypto {

class PipeThread {
public:
    PipeThread() = default;
    // Throws std::system_error when no thread can be had.
    explicit PipeThread(std::function<void()> job);
    PipeThread(PipeThread&&) noexcept = default;
    PipeThread& operator=(PipeThread&& other) noexcept;
    // Waits for the job, as join() does.
    ~PipeThread();

    bool joinable() const noexcept { return own_.joinable() || job_ != nullptr; }
    // Returns once the job has ended; everything it did happens before the return.
    void join();

    // Up to `count` finished threads wait for the next job instead of ending; 0 (the
    // default) ends them. Parked threads above a lowered count end.
    static void keepParked(std::size_t count);
    // Threads parked now, waiting for a job.
    static std::size_t parkedCount();

    struct Job;

private:
    std::thread own_;
    std::shared_ptr<Job> job_;
};

}  // namespace tessaly::KDBXCrypto
