#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Tessaly/platform/Parallel.hpp"

using namespace tessaly;

// Every index runs once, whatever the split; a failing call does not stop the others and
// its exception reaches the caller once all have run.
TEST(RunInParallel, RunsEveryIndexOnceAndRethrowsAfterAll) {
    for (const std::size_t count : {0u, 1u, 63u, 64u, 1000u}) {
        std::vector<std::atomic<int>> runs(count);
        std::mutex lock;
        std::map<std::size_t, std::set<std::thread::id>> threads;  // by the number each call was given
        runInParallel(count, [&](std::size_t i, std::size_t thread) {
            runs[i].fetch_add(1);
            std::lock_guard guard(lock);
            threads[thread].insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << count << " " << i;
        if (count < 128) {
            EXPECT_LE(threads.size(), 1u) << count;  // too few to be worth a thread
        }
        for (const auto& [number, ids] : threads) {
            EXPECT_LT(number, parallelThreads(count)) << count;
            EXPECT_EQ(ids.size(), 1u) << "one thread per number";
        }
    }

    for (const std::size_t minimumPerThread : {std::size_t{64}, std::size_t{1000}}) {  // threads, and the caller's alone
        std::vector<std::atomic<int>> runs(500);
        EXPECT_THROW(runInParallel(
                         runs.size(),
                         [&](std::size_t i) {
                             runs[i].fetch_add(1);
                             if (i % 100 == 7) throw std::runtime_error("failed");
                         },
                         minimumPerThread),
                     std::runtime_error);
        for (const auto& run : runs) EXPECT_EQ(run.load(), 1) << minimumPerThread;
    }
}
