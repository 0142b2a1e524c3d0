/*
 * Checks the arithmetic that turns stamp sightings and process counters into the reported figures.
 * A log takes a counter with the times of stamping and seeing in microseconds, and keeps latencies
 * in milliseconds and a count of missed frames. Percentiles then run over those latencies, while
 * frame, bit and CPU rates divide totals by seconds. Pooling does the same over several sessions,
 * each with a log of its own. The last tests read CPU time from the process's stat line.
 */
#include "tools/latency-probe/proc_cpu.hpp"
#include "tools/latency-probe/stats.hpp"

#include <gtest/gtest.h>

namespace lp = tools::latency_probe;

TEST(Percentile, NearestRank) {
    // Out of order on purpose: the rank applies to the sorted values.
    const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
    struct Case {
        double p;
        double expected;
    };
    // The rank is p percent of the count, rounded up and at least 1: p11 of ten is 1.1, so the 2nd
    // value, and p0 still gives the 1st.
    const Case cases[] = {{0, 1}, {10, 1}, {11, 2}, {50, 5}, {51, 6}, {95, 10}, {99, 10}, {100, 10}};
    for (const auto& c : cases) EXPECT_EQ(lp::percentile(ten, c.p), c.expected) << "p" << c.p;
    EXPECT_EQ(lp::percentile({}, 50), std::nullopt);
    EXPECT_EQ(lp::percentile({3.5}, 99), 3.5);
    // 200 values 1..200: p99 is the 198th.
    std::vector<double> many;
    for (int i = 200; i >= 1; --i) many.push_back(i);
    EXPECT_EQ(lp::percentile(many, 99), 198);
    // 95 percent of 200 is exactly 190, so rounding error must not push the rank to 191.
    EXPECT_EQ(lp::percentile(many, 95), 190);
}

TEST(StampLog, CountsEachContentFrameOnceAndTheGaps) {
    lp::StampLog log;
    log.seen(10, 1'000'000, 1'020'000);  // 20 ms
    log.seen(10, 1'000'000, 1'050'000);  // the same picture again: not new content
    log.seen(11, 1'033'000, 1'058'000);  // 25 ms
    log.seen(14, 1'133'000, 1'163'000);  // 30 ms; 12 and 13 never seen
    log.seen(13, 1'100'000, 1'170'000);  // late and out of order: already passed
    EXPECT_EQ(log.content_frames(), 3u);
    // The jump from 11 to 14 leaves two out, and the late 13 does not take one back.
    EXPECT_EQ(log.skipped(), 2u);
    EXPECT_EQ(log.latencies_ms(), (std::vector<double>{20, 25, 30}));

    const auto f = lp::figures(log, 2.0, 250'000);
    EXPECT_EQ(f.samples, 3u);
    EXPECT_EQ(f.median_ms, 25);
    EXPECT_EQ(f.p99_ms, 30);
    EXPECT_DOUBLE_EQ(f.content_fps, 1.5);
    EXPECT_DOUBLE_EQ(f.kbit_per_s, 1000.0);  // 250 kB in 2 s
    EXPECT_EQ(lp::format_ms(f.median_ms), "25.0");
    EXPECT_EQ(lp::format_ms(std::nullopt), "-");
}

// Two sessions whose counters restart: each keeps its own gaps, percentiles run over all samples
// and rates over the summed time.
TEST(PooledFigures, SessionsPoolWithoutMixingTheirCounters) {
    lp::SessionRecord a;
    a.log.seen(100, 0, 10'000);   // 10 ms
    a.log.seen(101, 0, 12'000);   // 12 ms
    a.log.seen(103, 0, 40'000);   // 40 ms; 102 missed
    a.seconds = 1;
    a.video_bytes = 100'000;
    a.decoded = 30;
    a.host_cpu_seconds = 0.5;
    a.viewer_cpu_seconds = 0.25;
    lp::SessionRecord b;
    b.log.seen(5, 0, 20'000);     // 20 ms: a lower counter than a's, but another session
    b.log.seen(6, 0, 30'000);     // 30 ms
    b.seconds = 3;
    b.video_bytes = 400'000;
    b.decoded = 90;
    b.host_cpu_seconds = 1.5;
    b.viewer_cpu_seconds = 0.75;

    const auto f = lp::pooled_figures({a, b});
    EXPECT_EQ(f.samples, 5u);
    // Sorted, the pool is 10, 12, 20, 30, 40: the median is the 3rd value and p99 the 5th.
    EXPECT_EQ(f.median_ms, 20);
    EXPECT_EQ(f.p99_ms, 40);
    EXPECT_EQ(f.skipped, 1u);
    // 5 frames over 4 s. Averaging the sessions' own rates, 3 and 0.67, would give 1.83.
    EXPECT_DOUBLE_EQ(f.content_fps, 1.25);
    EXPECT_DOUBLE_EQ(f.decoded_fps, 30);
    EXPECT_DOUBLE_EQ(f.kbit_per_s, 1000);
    EXPECT_DOUBLE_EQ(f.host_cores, 0.5);
    EXPECT_DOUBLE_EQ(f.viewer_cores, 0.25);

    const auto none = lp::pooled_figures({});
    EXPECT_EQ(none.samples, 0u);
    EXPECT_EQ(none.median_ms, std::nullopt);
    // No sessions means zero seconds, and the rate must come out as 0 rather than as a division by
    // zero.
    EXPECT_DOUBLE_EQ(none.content_fps, 0);
}

TEST(StampLog, ClockSkewNeverGivesNegativeLatency) {
    lp::StampLog log;
    // Seen 1 ms before it was stamped: the sample is kept, but as 0.
    log.seen(1, 2'000, 1'000);
    EXPECT_EQ(log.latencies_ms(), (std::vector<double>{0}));
}

TEST(ProcCpu, UserPlusSystemTimeFromTheStatLine) {
    // The command name may hold blanks and parentheses; fields count from the last ')'.
    const std::string stat =
        "4242 (odd (name) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 3 4 20 0 5 0 12345 1000000 200\n";
    auto s = lp::cpu_seconds_from_stat(stat, 100);
    ASSERT_TRUE(s) << s.error().to_string();
    // User time 150 and system time 50 are fields 14 and 15, so 200 ticks at 100 a second. The 3
    // and 4 after them belong to waited-for children and stay out.
    EXPECT_DOUBLE_EQ(*s, 2.0);
    EXPECT_FALSE(lp::cpu_seconds_from_stat("4242 (x) S 1 2 3", 100));
    EXPECT_FALSE(lp::cpu_seconds_from_stat("no parenthesis", 100));
    // The user time is 1x5: a number that parses only in part is refused, not taken as 1.
    EXPECT_FALSE(lp::cpu_seconds_from_stat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 1x5 50 0", 100));
    EXPECT_FALSE(lp::cpu_seconds_from_stat(stat, 0));
}

TEST(ProcCpu, ThisProcessSpendsTime) {
    auto before = lp::process_cpu_seconds(0);
    ASSERT_TRUE(before) << before.error().to_string();
    // Volatile keeps the compiler from dropping the loop, which must burn enough time for the
    // tick-based counter to advance.
    volatile double x = 0;
    for (int i = 0; i < 30'000'000; ++i) x = x + i * 0.5;
    auto after = lp::process_cpu_seconds(0);
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *before);
    // Far above the highest process id Linux hands out.
    EXPECT_FALSE(lp::process_cpu_seconds(0x7FFFFFF0)) << "no such process";
}
