/*
 * Supplies the time, either from the system or from values moved by hand. The manual clock guards
 * both of its readings with one mutex, so advance shifts them together.
 */
#include "Tessaly/platform/runloop/Clock.hpp"

#include <time.h>

namespace tessaly {

Date SystemClock::now() const { return Date::now(); }

double SystemClock::uptime() const {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // Whole seconds plus nanoseconds: 5 s and 250000000 ns give 5.25.
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

SystemClock& SystemClock::shared() {
    // Never destroyed: timer threads that live until exit still read it after main returns.
    static auto* clock = new SystemClock;
    return *clock;
}

Date ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

double ManualClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = now_.advanced(seconds);
    uptime_ += seconds;
}

void ManualClock::setNow(Date date) {
    std::lock_guard lock(mutex_);
    // uptime_ stays put, so deadlines measured on it do not move.
    now_ = date;
}

}  // namespace tessaly
