#pragma once

#include <cstddef>
#include <functional>

namespace tessaly {

// The processors this process may run on, which taskset or a container may make fewer
// than the machine has.
std::size_t usableProcessors();

// The number of threads runInParallel uses for count items: at most one per processor this
// process may run on, and none beyond the caller's for fewer than minimumPerThread items each.
std::size_t parallelThreads(std::size_t count, std::size_t minimumPerThread = 64);

// Calls work(i, thread) for every i below count, spread over parallelThreads(count) threads
// of this call (the caller's among them; thread is its number, below that count), and
// returns once every call has returned. For batches of short independent system calls that
// would otherwise wait on each other. The first exception a call throws is rethrown after
// all have run.
void runInParallel(std::size_t count, const std::function<void(std::size_t index, std::size_t thread)>& work,
                   std::size_t minimumPerThread = 64);
void runInParallel(std::size_t count, const std::function<void(std::size_t index)>& work,
                   std::size_t minimumPerThread = 64);

}  // namespace tessaly
