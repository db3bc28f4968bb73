#pragma once

// The threads of this process right now, as the kernel lists them: a test that a worker
// was joined compares it with the count before the worker began.

#include <cstddef>
#include <filesystem>

namespace tessaly::testing {

inline std::size_t processThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace tessaly::testing
