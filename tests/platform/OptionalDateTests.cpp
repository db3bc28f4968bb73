#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "Tessaly/platform/OptionalDate.hpp"

namespace tessaly {
namespace {

std::uint64_t bitsOf(Date date) { return std::bit_cast<std::uint64_t>(date.secondsSinceReferenceDate); }

// The bytes an empty OptionalDate holds, read as a date.
Date noneAsDate() { return std::bit_cast<Date>(OptionalDate()); }

TEST(OptionalDate, AnswersAsStdOptionalDoes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::optional<Date>> cases = {
        std::nullopt, Date{0}, Date{-0.0}, Date{1.5}, Date{-63'113'904'000.0}, Date{1e300},
        Date{std::numeric_limits<double>::infinity()}, Date{nan}, noneAsDate(),
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::optional<Date>& a = cases[i];
        const OptionalDate compact = a;
        SCOPED_TRACE(i);
        EXPECT_EQ(compact.has_value(), a.has_value());
        EXPECT_EQ(static_cast<bool>(compact), a.has_value());
        EXPECT_EQ(compact == std::nullopt, a == std::nullopt);
        // The same date back, bit for bit; only the date with the bits of "none" comes back
        // as another NaN.
        const std::optional<Date> kept =
            a && bitsOf(*a) == bitsOf(noneAsDate()) ? std::optional<Date>(Date{nan}) : a;
        EXPECT_EQ(bitsOf(compact.value_or(Date{7})), bitsOf(kept.value_or(Date{7})));
        const std::optional<Date> back = compact;
        EXPECT_EQ(bitsOf(back.value_or(Date{7})), bitsOf(kept.value_or(Date{7})));
        if (a) {
            EXPECT_EQ(bitsOf(*compact), bitsOf(*kept));
            EXPECT_EQ(bitsOf(compact.value()), bitsOf(*kept));
            EXPECT_EQ(compact == *a, a == *a);
        } else {
            EXPECT_THROW((void)compact.value(), std::bad_optional_access);
        }
        for (std::size_t j = 0; j < cases.size(); ++j) {
            const std::optional<Date>& b = cases[j];
            SCOPED_TRACE(j);
            EXPECT_EQ(compact == OptionalDate(b), a == b);
            EXPECT_EQ(compact == b, a == b);
            EXPECT_EQ(b == compact, a == b);
            EXPECT_EQ(compact != b, a != b);
        }
    }
}

TEST(OptionalDate, NoneIsNeverADateSomeoneSet) {
    // A date with the very bits that mean "none" stays a date: a NaN, as it was.
    const OptionalDate odd = noneAsDate();
    ASSERT_TRUE(odd.has_value());
    EXPECT_TRUE(std::isnan(odd->secondsSinceReferenceDate));
    EXPECT_TRUE(OptionalDate(std::optional<Date>(noneAsDate())).has_value());

    OptionalDate date;
    EXPECT_FALSE(date);
    date = Date{3};
    EXPECT_EQ(date, Date{3});
    date = std::optional<Date>();
    EXPECT_FALSE(date);
    date = std::optional<Date>(Date{4});
    EXPECT_EQ(*date, Date{4});
    date = std::nullopt;
    EXPECT_FALSE(date);
    date = Date{5};
    date.reset();
    EXPECT_EQ(date, OptionalDate());
}

}  // namespace
}  // namespace tessaly
