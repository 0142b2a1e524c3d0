#include "core/net/send_pacer.hpp"

#include <gtest/gtest.h>

namespace {

using core::net::SendPacer;
using namespace std::chrono_literals;

// A key frame of 200 packets written at one instant: the first 48 KiB leave at once, each later
// packet waits for what is in front of it to drain at 5 MB/s.
TEST(SendPacer, KeyFrameBurstIsSpreadAfterTheFirst48KiB) {
    SendPacer pacer;
    const auto t0 = SendPacer::Clock::time_point{} + 1h;
    std::vector<std::chrono::nanoseconds> waits;
    for (int i = 0; i < 200; ++i) waits.push_back(pacer.admit(1200, t0));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(waits[i], 0ns) << i;     // 48000 bytes <= 49152
    EXPECT_EQ(waits[40], 9600ns);                                   // (49200 - 49152) / 5e6 s
    EXPECT_EQ(waits[199], std::chrono::nanoseconds(38'169'600));    // (240000 - 49152) / 5e6 s
    for (int i = 41; i < 200; ++i) EXPECT_GT(waits[i], waits[i - 1]);
}

TEST(SendPacer, DrainsWhileIdleAndAtItsRate) {
    SendPacer pacer(1'000'000, 10'000);  // 1 MB/s, 10 kB at once
    const auto t0 = SendPacer::Clock::time_point{} + 1h;
    EXPECT_EQ(pacer.admit(10'000, t0), 0ns);
    EXPECT_EQ(pacer.admit(1'000, t0), 1ms);             // 1 kB over the burst
    EXPECT_EQ(pacer.admit(1'000, t0 + 1ms), 1ms);       // 1 kB drained, 1 kB ahead of it
    EXPECT_EQ(pacer.admit(1'000, t0 + 1s), 0ns);        // long idle: the bucket is empty
    // A clock that does not advance (or goes back) drains nothing and never gives a negative wait.
    EXPECT_EQ(pacer.admit(9'000, t0), 0ns);
    EXPECT_EQ(pacer.admit(1'000, t0), 1ms);
}

// Video at 2 Mbit/s in units of 8 kB never waits.
TEST(SendPacer, OrdinaryVideoIsNeverDelayed) {
    SendPacer pacer;
    auto t = SendPacer::Clock::time_point{} + 1h;
    for (int unit = 0; unit < 300; ++unit, t += 33ms) {
        for (int p = 0; p < 7; ++p) EXPECT_EQ(pacer.admit(1200, t), 0ns);
    }
}

}  // namespace
