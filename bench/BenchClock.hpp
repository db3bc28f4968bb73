#pragma once

// The clock and the memory figure the command-line benchmarks print.

#include <sys/resource.h>

#include <chrono>

namespace benchclock {

using Stopwatch = std::chrono::steady_clock;

inline double millisecondsSince(Stopwatch::time_point start) {
    return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

// The largest resident size so far, in KiB.
inline long peakRSSKilobytes(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

}  // namespace benchclock
