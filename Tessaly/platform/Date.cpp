/*
 * Reads the wall clock to the microsecond and does calendar arithmetic without tables.
 */
#include "Tessaly/platform/Date.hpp"

#include <chrono>

namespace tessaly {

Date Date::now() noexcept {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    return fromUnixSeconds(static_cast<double>(micros) / 1e6);
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years start in March here, so a leap day comes last: 1970-01-01 has y 1969, era 4, yoe 369,
    // doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds down for negative years too, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace tessaly
