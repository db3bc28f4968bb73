#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "Tessaly/platform/Date.hpp"

namespace tessaly {

// A std::optional<Date> in the eight bytes of a Date: no date is held as a signalling NaN
// of its own. No date read from a file or a clock is a NaN, no arithmetic yields a
// signalling one, and a date given with those very bits is kept as a quiet NaN instead, so
// "none" is never a date someone set. For types held by the hundred thousand.
class OptionalDate {
public:
    using value_type = Date;

    constexpr OptionalDate() noexcept = default;
    constexpr OptionalDate(std::nullopt_t) noexcept {}
    constexpr OptionalDate(Date date) noexcept : date_(admitted(date)) {}
    constexpr OptionalDate(const std::optional<Date>& date) noexcept : date_(date ? admitted(*date) : none()) {}

    constexpr OptionalDate& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }

    constexpr bool has_value() const noexcept { return bitsOf(date_) != noneBits; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr const Date& operator*() const noexcept { return date_; }
    constexpr const Date* operator->() const noexcept { return &date_; }
    constexpr const Date& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return date_;
    }
    constexpr Date value_or(Date fallback) const noexcept { return has_value() ? date_ : fallback; }

    constexpr void reset() noexcept { date_ = none(); }

    constexpr operator std::optional<Date>() const noexcept {
        if (!has_value()) return std::nullopt;
        return date_;
    }

    // As std::optional compares: none equals none, a date equals an equal date.
    friend constexpr bool operator==(const OptionalDate& a, const OptionalDate& b) noexcept {
        if (a.has_value() != b.has_value()) return false;
        return !a.has_value() || *a == *b;
    }
    friend constexpr bool operator==(const OptionalDate& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend constexpr bool operator==(const OptionalDate& a, const Date& b) noexcept { return a.has_value() && *a == b; }
    friend constexpr bool operator==(const OptionalDate& a, const std::optional<Date>& b) noexcept {
        return a == OptionalDate(b);
    }

private:
    static constexpr std::uint64_t noneBits = 0x7FF4'0000'0000'0D47ull;

    static constexpr std::uint64_t bitsOf(Date date) noexcept {
        return std::bit_cast<std::uint64_t>(date.secondsSinceReferenceDate);
    }
    static constexpr Date none() noexcept { return Date{std::bit_cast<double>(noneBits)}; }
    static constexpr Date admitted(Date date) noexcept {
        return bitsOf(date) == noneBits ? Date{std::numeric_limits<double>::quiet_NaN()} : date;
    }

    Date date_ = none();
};

static_assert(sizeof(OptionalDate) == sizeof(Date));

}  // namespace tessaly
