#pragma once
// Dates, times and durations as the pages show them. Every date and time is at the fixed offset
// UTC+3 without daylight saving: no time-zone database and no process locale is consulted.
// Every function takes any i64 and never overflows: values near the ends of the range saturate.
#include <cstdint>
#include <string>

namespace app {

// A civil date and time at UTC+3 (proleptic Gregorian calendar).
struct LocalTime {
    std::int64_t year = 1970;
    std::uint32_t month = 1;   // 1-12
    std::uint32_t day = 1;     // 1-31
    std::uint32_t hour = 0;    // 0-23
    std::uint32_t minute = 0;  // 0-59
    std::uint32_t second = 0;  // 0-59

    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// The date and time at UTC+3 of a Unix time in seconds.
LocalTime civil_from_days(std::int64_t unix_seconds);

// Unix time of 00:00 at UTC+3 on the first day of the month (at UTC+3) holding `unix_seconds`.
std::int64_t month_start(std::int64_t unix_seconds);

// "DD.MM.YYYY HH:MM" at UTC+3, the year in plain decimal.
std::string format_local_time(std::int64_t unix_seconds);

// "{s} sn" under a minute, "{m} dk" under an hour, else "{h} sa {mm} dk".
std::string format_duration(std::uint64_t seconds);

}  // namespace app
