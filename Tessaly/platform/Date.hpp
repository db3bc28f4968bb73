#pragma once

#include <compare>
#include <cstdint>

namespace tessaly {

// A point in time held as the platform holds it: seconds since 2001-01-01 00:00:00 UTC,
// so that JSON and file-name round trips are exact.
struct Date {
    double secondsSinceReferenceDate = 0;

    static constexpr double unixEpochOffset = 978307200.0;  // 1970-01-01 to 2001-01-01

    static Date fromUnixSeconds(double unix) noexcept { return Date{unix - unixEpochOffset}; }
    double unixSeconds() const noexcept { return secondsSinceReferenceDate + unixEpochOffset; }
    // The current wall-clock time. Code that can be tested takes a Clock instead.
    static Date now() noexcept;

    Date advanced(double seconds) const noexcept { return Date{secondsSinceReferenceDate + seconds}; }
    double timeIntervalSince(Date other) const noexcept {
        return secondsSinceReferenceDate - other.secondsSinceReferenceDate;
    }

    auto operator<=>(const Date&) const = default;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;
bool isLeapYear(int year) noexcept;

}  // namespace tessaly
