/*
 * Turns a span in seconds into a whole count of the largest unit it reaches.
 */
#include "Tessaly/model/RelativeTime.hpp"

#include <cmath>

namespace tessaly {

RelativeTimeAmount largestRelativeUnit(double magnitudeSeconds) noexcept {
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    static constexpr Step steps[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                     {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
                                     {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE}};
    for (const auto& step : steps) {
        // The first step reached wins, so the table must stay in descending order. 90 seconds
        // gives floor(90 / 60), 1 minute.
        if (magnitudeSeconds >= step.seconds) return {std::floor(magnitudeSeconds / step.seconds), step.unit};
    }
    return {std::floor(magnitudeSeconds), UDAT_REL_UNIT_SECOND};
}

}  // namespace tessaly
