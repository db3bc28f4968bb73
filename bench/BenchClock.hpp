#pragma once

// The clock and the memory figure the command-line benchmarks print.

#include <sys/resource.h>

#include <chrono>

namespace benchclock {

using Stopwatch = std::chrono::steady_clock;

inline double millisecondsSince(Stopwatch::time_point start) {
    return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

// The processor time of the whole process so far (every thread, user and system), in ms: on a
// loaded machine it moves far less with the load than the wall clock does.
inline double processCPUMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The largest resident size so far, in KiB.
inline long peakRSSKilobytes(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

}  // namespace benchclock
