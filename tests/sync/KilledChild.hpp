#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>

namespace tessaly::testing {

// Runs `body` in a forked child, which exits with its result, and gives the wait status.
// With `killAfter`, the kernel kills the child with SIGKILL at that moment, wherever it is.
inline int runInChild(const std::function<int()>& body, std::optional<std::chrono::nanoseconds> killAfter) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (killAfter) {
            sigevent event{};
            event.sigev_notify = SIGEV_SIGNAL;
            event.sigev_signo = SIGKILL;
            timer_t timer;
            itimerspec when{};
            when.it_value.tv_sec = static_cast<time_t>(killAfter->count() / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(killAfter->count() % 1000000000);
            if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
            if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || ::timer_settime(timer, 0, &when, nullptr) != 0)
                ::_exit(3);
        }
        int code = 2;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Kills in CI; CALVENTO_CRASH_ITERATIONS asks for a longer run.
inline int crashIterations() {
    const char* configured = std::getenv("CALVENTO_CRASH_ITERATIONS");
    return configured ? std::atoi(configured) : 12;
}

// The seed of the kill moments: CALVENTO_CRASH_SEED when set, else a fresh one. Printed, so
// that a run which found a fault can be run again with the same moments drawn.
inline std::uint64_t crashSeed() {
    std::uint64_t seed = 0;
    if (const char* configured = std::getenv("CALVENTO_CRASH_SEED"); configured && *configured) {
        seed = std::strtoull(configured, nullptr, 0);
    } else {
        std::random_device device;
        seed = (std::uint64_t{device()} << 32) | device();
    }
    std::printf("Kill moments drawn with CALVENTO_CRASH_SEED=%llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return seed;
}

}  // namespace tessaly::testing
