/*
 * Checks the functions that turn seconds into Turkish duration texts, and seconds since 1970 into
 * calendar fields, texts and month starts at a fixed three hours ahead of UTC. Tables worked out
 * by hand pin the formats and the edges, and the ends of the 64-bit range are tried for overflow.
 * Random times are compared with gmtime_r() or held against the definition of a month's start; the
 * generators have fixed seeds, so a failure can be repeated.
 */
#include <ctime>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "app/records/time_text.hpp"

namespace {

using app::civil_from_days;
using app::format_duration;
using app::format_local_time;
using app::LocalTime;
using app::month_start;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FormatDuration, Table) {
    // Seconds show only below one minute and are otherwise dropped, not rounded: 119 s is "1 dk".
    // Hours are not folded into days, so three days and 59 minutes give 72 hours. The largest
    // value is 5124095576030431 * 3600 + 15, hence its "00 dk".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 sn"},           {59, "59 sn"},         {60, "1 dk"},   {119, "1 dk"},
        {3599, "59 dk"},       {3600, "1 sa 00 dk"},  {3725, "1 sa 02 dk"},
        {86'400 * 3 + 59 * 60, "72 sa 59 dk"},
        {std::numeric_limits<std::uint64_t>::max(), "5124095576030431 sa 00 dk"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST(FormatLocalTime, Table) {
    // Each text shows the time plus 10'800 s. Negative values must round down, not towards zero:
    // -10'801 becomes -1, the last second of 1969.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "01.01.1970 03:00"},
        {1'772'656'200, "04.03.2026 23:30"},  // 2026-03-04 20:30 UTC
        {1'772'658'000, "05.03.2026 00:00"},  // 21:00 UTC
        {-1, "01.01.1970 02:59"},
        {-10'801, "31.12.1969 23:59"},
        {1'709'154'000, "29.02.2024 00:00"},  // leap day, 2024-02-28 21:00 UTC
        {-62'135'596'800 - 10'800, "01.01.1 00:00"},  // year 1, plain decimal
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(format_local_time(t), text) << t;
}

// "DD.MM.{year} HH:MM" with a decimal year that may be negative.
bool has_time_shape(const std::string& t) {
    const auto digits = [&](std::size_t at, std::size_t n) {
        // Refuses a range past the end, so the calls below need no length check of their own.
        if (at + n > t.size()) return false;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
        }
        return true;
    };
    // The length comes first because t[2], t[5] and, further down, t[6] are read without another
    // check.
    if (t.size() < 14 || !digits(0, 2) || t[2] != '.' || !digits(3, 2) || t[5] != '.') return false;
    std::size_t i = 6 + (t[6] == '-' ? 1 : 0);
    const std::size_t year_start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // Exactly six characters must follow the year, a space and HH:MM. The length is compared
    // before t[i] and t[i + 3] are read.
    return i > year_start && t.size() == i + 6 && t[i] == ' ' && digits(i + 1, 2) && t[i + 3] == ':' && digits(i + 4, 2);
}

TEST(FormatLocalTime, EndsOfTheRangeGiveATextWithoutOverflow) {
    // kMax - 10'800 is the last time that still fits after the shift of three hours; kMax - 10'799
    // is the first that does not.
    for (std::int64_t t : {kMin, kMin + 1, kMax, kMax - 10'800, kMax - 10'799}) {
        const std::string text = format_local_time(t);
        EXPECT_TRUE(has_time_shape(text)) << t << " -> " << text;
        const std::int64_t m = month_start(t);
        // For kMin only kMin itself can pass, as no smaller value exists; a start that wrapped
        // around would be larger.
        EXPECT_LE(m, t);
    }
    EXPECT_TRUE(has_time_shape("01.01.1970 03:00"));
    EXPECT_FALSE(has_time_shape("01.01. 03:00"));
    // Past the end the time saturates instead of wrapping around to the far past.
    EXPECT_EQ(civil_from_days(kMax), civil_from_days(kMax - 10'800));
    EXPECT_GT(civil_from_days(kMax).year, 292'000'000'000);
    EXPECT_LT(civil_from_days(kMin).year, -292'000'000'000);
}

// The Gregorian calendar of the C library on UTC (no zone database involved) as a reference.
LocalTime reference(std::int64_t unix_seconds) {
    const std::time_t t = unix_seconds + 10'800;
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and is widened before the addition; tm_mon counts from 0.
    return LocalTime{std::int64_t{tm.tm_year} + 1900,
                     static_cast<std::uint32_t>(tm.tm_mon + 1),
                     static_cast<std::uint32_t>(tm.tm_mday),
                     static_cast<std::uint32_t>(tm.tm_hour),
                     static_cast<std::uint32_t>(tm.tm_min),
                     static_cast<std::uint32_t>(tm.tm_sec)};
}

TEST(CivilFromDays, MatchesTheCalendarAcrossTenThousandYears) {
    std::mt19937_64 rng(29);
    // About 6'300 years to either side of 1970.
    std::uniform_int_distribution<std::int64_t> dist(-200'000'000'000, 200'000'000'000);
    for (int i = 0; i < 200'000; ++i) {
        const std::int64_t t = dist(rng);
        ASSERT_EQ(civil_from_days(t), reference(t)) << t;
    }
    // Every day boundary around the turn of the centuries 1900, 2000 and 2100.
    for (std::int64_t day : {-25'567, 10'957, 47'482}) {
        // The three days are 1 January of 1900, 2000 and 2100. 800 days reach more than two years
        // each way, over the February of 2000 that has a 29th and those of 1900 and 2100 that have
        // none.
        for (std::int64_t d = day - 800; d < day + 800; ++d) {
            // Midnight at UTC+3; t - 1 is then the last second of the day before.
            const std::int64_t t = d * 86'400 - 10'800;
            ASSERT_EQ(civil_from_days(t), reference(t)) << t;
            ASSERT_EQ(civil_from_days(t - 1), reference(t - 1)) << t - 1;
        }
    }
}

TEST(MonthStart, Table) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {1'772'658'000, 1'772'312'400},  // 5 March 2026 00:00 at UTC+3 -> 1 March
        {1'772'312'399, 1'769'893'200},  // one second before 1 March -> 1 February (31 Jan 21:00 UTC)
        {1'772'312'400, 1'772'312'400},  // the start itself
        {1'772'314'200, 1'772'312'400},  // 28 Feb 2026 21:30 UTC is already March at UTC+3
        {1'772'312'340, 1'769'893'200},  // 28 Feb 2026 20:59 UTC is still February
        {0, -10'800},                     // 1 January 1970 03:00 -> 00:00 at UTC+3
        {-10'801, -2'689'200},            // 31 Dec 1969 23:59 -> 1 December 1969
    };
    for (const auto& [t, start] : cases) EXPECT_EQ(month_start(t), start) << t;
}

TEST(MonthStart, IsDayOneAtMidnightOfTheSameMonth) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> dist(-100'000'000'000, 100'000'000'000);
    for (int i = 0; i < 100'000; ++i) {
        const std::int64_t t = dist(rng);
        const std::int64_t m = month_start(t);
        const LocalTime a = civil_from_days(t);
        const LocalTime b = civil_from_days(m);
        ASSERT_LE(m, t);
        ASSERT_EQ(b, (LocalTime{a.year, a.month, 1, 0, 0, 0})) << t;
        // One second earlier must already fall in another month.
        ASSERT_NE(civil_from_days(m - 1).month, a.month) << t;
    }
}

}  // namespace
