/*
 * Spreads numbered items over the calling thread and a few helpers that live for one call. All of
 * them run the same loop, claiming ranges from a shared atomic counter until it passes count.
 * Exceptions are held back until every helper has been joined.
 */
#include "Tessaly/platform/Parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaly {

std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's mask is larger than cpu_set_t; the fallback count may be 0
    // when unknown, hence its own minimum of 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Beyond this, more threads only queue on the same folder's locks.
constexpr std::size_t maximumThreads = 4;

}  // namespace

std::size_t parallelThreads(std::size_t count, std::size_t minimumPerThread) {
    // With 8 usable processors, 200 items at 64 each give 200 / 64 = 3 threads; 63 items give 0,
    // raised to 1.
    return std::max<std::size_t>(
        1, std::min({usableProcessors(), maximumThreads, count / std::max<std::size_t>(minimumPerThread, 1)}));
}

void runInParallel(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                   std::size_t minimumPerThread) {
    const std::size_t threads = parallelThreads(count, minimumPerThread);
    // Small chunks taken in turn: a thread held up by the scheduler leaves its share to the others.
    constexpr std::size_t chunk = 8;
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto serve = [&](std::size_t thread) {
        for (;;) {
            // Relaxed order is enough: the counter only hands out distinct ranges, and join makes
            // the helpers' results visible.
            const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= count) return;
            const std::size_t end = std::min(count, begin + chunk);
            for (std::size_t i = begin; i < end; ++i) {
                try {
                    work(i, thread);
                } catch (...) {
                    std::lock_guard lock(failureLock);
                    if (!failure) failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(serve, t);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the others do its share
        }
    }
    serve(0);
    // The helpers use this frame's locals by reference, so they must end before it does.
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

void runInParallel(std::size_t count, const std::function<void(std::size_t)>& work, std::size_t minimumPerThread) {
    runInParallel(count, [&](std::size_t i, std::size_t) { work(i); }, minimumPerThread);
}

}  // namespace tessaly
