#pragma once

#include <mutex>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

// Wall-clock time for dates, and a monotonic clock that keeps running while the machine
// sleeps, for deadlines (a wall-clock change must not move a deadline).
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // Seconds since an arbitrary start, never going back.
    virtual double uptime() const = 0;
};

class SystemClock final : public Clock {
public:
    Date now() const override;
    double uptime() const override;  // CLOCK_BOOTTIME
    static SystemClock& shared();
};

// The test double: time moves only when the test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{700000000.0}) : now_(start) {}

    Date now() const override;
    double uptime() const override;

    // Moves both clocks forward.
    void advance(double seconds);
    // Sets the wall clock alone, as a user changing the system time does.
    void setNow(Date date);

private:
    mutable std::mutex mutex_;
    Date now_;
    double uptime_ = 1000.0;
};

}  // namespace tessaly
