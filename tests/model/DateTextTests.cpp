#include <gtest/gtest.h>

#include "Tessaly/model/DateText.hpp"

namespace tessaly {
namespace {

// Every view writes a moment through this one call: the locale's order, month name and clock.
TEST(DateText, TheLocalesMediumDateAndShortTime) {
    const Date date = Date::fromUnixSeconds(1798272000);  // 2026-12-26 08:00:00 UTC
    const struct {
        const char* locale;
        const char* text;
    } cases[] = {
        {"en_US", "Dec 26, 2026, 8:00\u202FAM"},
        {"en_GB", "26 Dec 2026, 08:00"},
        {"de_DE", "26.12.2026, 08:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(dateTimeText(date, c.locale), c.text) << c.locale;
    EXPECT_FALSE(dateTimeText(date).empty()) << "the process's locale";
}

}  // namespace
}  // namespace tessaly
