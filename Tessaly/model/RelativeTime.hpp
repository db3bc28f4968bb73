#pragma once

#include <unicode/reldatefmt.h>

namespace tessaly {

// The largest whole unit a span of time reaches (years down to seconds; a month counts 30
// days, a year 365), with how many of it: what "3 weeks ago" or "in 2 hours" say.
struct RelativeTimeAmount {
    double amount = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
};
RelativeTimeAmount largestRelativeUnit(double magnitudeSeconds) noexcept;

}  // namespace tessaly
