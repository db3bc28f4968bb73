#pragma once

#include <optional>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

class Clock;

// The failed-unlock back-off: from the third counted failure on, unlocking waits 2, 4, 8, 16,
// then 30 seconds. The wait runs on the clock's monotonic reading, so setting the system clock
// back or forward neither lengthens nor ends it.
class UnlockBackoff {
public:
    explicit UnlockBackoff(const Clock& clock) : clock_(&clock) {}

    int failedAttempts() const noexcept { return failedAttempts_; }
    // When unlocking is allowed again, on the wall clock as it read when the lockout began; for display.
    std::optional<Date> lockoutUntil() const noexcept { return lockoutUntil_; }

    // Whole seconds until unlocking is allowed again (a started second counts); none when it is allowed.
    std::optional<int> remainingSeconds() const;

    // Counts one failure; the lockout's length in whole seconds when this failure starts one.
    std::optional<int> recordFailure();
    // After a successful unlock.
    void reset() noexcept;
    // A count carried over from elsewhere; starts no wait, and a running one goes on.
    void setFailedAttempts(int count) noexcept { failedAttempts_ = count < 0 ? 0 : count; }

    // The wait after the given number of counted failures, none below three.
    static std::optional<double> delay(int failedAttempts) noexcept;

private:
    const Clock* clock_;
    int failedAttempts_ = 0;
    std::optional<double> deadlineUptime_;
    std::optional<Date> lockoutUntil_;
};

}  // namespace tessaly
