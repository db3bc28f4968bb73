#pragma once

#include <cstddef>
#include <functional>

namespace tessaly {

// Calls work(i) for every i below count, spread over a few threads of this call (the
// caller's among them), and returns once every call has returned. For batches of short
// independent system calls that would otherwise wait on each other: at most one thread per
// processor this process may run on, and none for fewer than minimumPerThread items each.
// The first exception a call throws is rethrown after all have run.
void runInParallel(std::size_t count, const std::function<void(std::size_t)>& work,
                   std::size_t minimumPerThread = 64);

}  // namespace tessaly
