#pragma once

// The threads of this process right now, as the kernel lists them: a test that a worker
// was joined compares it with the count before the worker began.

#include <cstddef>
#include <filesystem>
#include <thread>

namespace tessaly::testing {

inline std::size_t processThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The count before a worker starts, once the helper threads a sanitizer starts with the
// first thread of the process (ThreadSanitizer's background thread) are running.
inline std::size_t threadCountBeforeWorkers() {
    std::thread([] {}).join();
    return processThreadCount();
}

}  // namespace tessaly::testing
