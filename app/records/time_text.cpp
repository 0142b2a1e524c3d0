/*
 * Converts Unix seconds to dates at a fixed offset by integer arithmetic alone, and formats dates
 * and durations. civil_from_days shifts the time, splits it into a day count and seconds of the
 * day, and derives the date from the count; month_start goes back the other way. Both directions
 * count years from 1 March, which puts the leap day at the end of a year.
 */
#include "app/records/time_text.hpp"

#include <limits>

#include <fmt/format.h>

namespace app {
namespace {

constexpr std::int64_t kOffset = 10'800;  // UTC+3
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
    // was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

// Division rounded towards minus infinity, with the matching non-negative remainder.
struct FloorDiv {
    std::int64_t quot;
    std::int64_t rem;
};
FloorDiv floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    std::int64_t r = a % b;
    // C++ division rounds towards zero, which is wrong before 1970: -1 / 86400 gives 0 remainder
    // -1, corrected here to day -1 and second 86399. The divisor must be positive.
    if (r < 0) {
        r += b;
        q -= 1;
    }
    return {q, r};
}

struct Civil {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// Days since 1970-01-01 to a civil date (era-based; |days| stays below 2^47 here).
Civil civil_from_day_count(std::int64_t days) {
    // Moves day 0 to 1 March of year 0; 146097 days make one 400-year era. Day 0 gives era 4 and
    // doe 135080, then yoe 369, doy 306 and mp 10, which is 1 January 1970.
    const std::int64_t z = days + 719'468;
    const auto [era, doe] = floor_div(z, 146'097);
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The day count of the first day of a month (the inverse of civil_from_day_count for day 1).
std::int64_t days_of_month_start(std::int64_t year, std::uint32_t month) {
    // January and February belong to the year that began the March before: January 1970 counts as
    // month 10 of 1969, and the result is day 0.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const auto [era, yoe] = floor_div(y, 400);
    const std::int64_t m = month <= 2 ? month + 9 : month - 3;
    const std::int64_t doy = (153 * m + 2) / 5;
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

}  // namespace

LocalTime civil_from_days(std::int64_t unix_seconds) {
    const std::int64_t t = saturating_add(unix_seconds, kOffset);
    const auto [days, s] = floor_div(t, kDay);
    const Civil c = civil_from_day_count(days);
    return LocalTime{
        .year = c.year,
        .month = c.month,
        .day = c.day,
        .hour = static_cast<std::uint32_t>(s / 3'600),
        .minute = static_cast<std::uint32_t>((s % 3'600) / 60),
        .second = static_cast<std::uint32_t>(s % 60),
    };
}

std::int64_t month_start(std::int64_t unix_seconds) {
    const LocalTime t = civil_from_days(unix_seconds);
    const std::int64_t days = days_of_month_start(t.year, t.month);
    std::int64_t secs = 0;
    // Near the low end of the range the month may begin before the smallest i64 time, so the
    // product can overflow.
    if (__builtin_mul_overflow(days, kDay, &secs)) return days < 0 ? kMin : kMax;
    return saturating_add(secs, -kOffset);
}

std::string format_local_time(std::int64_t unix_seconds) {
    const LocalTime t = civil_from_days(unix_seconds);
    return fmt::format("{:02}.{:02}.{} {:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute);
}

std::string format_duration(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{} sn", seconds);
    if (seconds < 3'600) return fmt::format("{} dk", seconds / 60);
    // Leftover seconds are dropped, not rounded: 3725 gives "1 sa 02 dk".
    return fmt::format("{} sa {:02} dk", seconds / 3'600, (seconds % 3'600) / 60);
}

}  // namespace app
