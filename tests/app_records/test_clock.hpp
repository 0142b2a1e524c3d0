#pragma once
// The records tests' time: one fixed now, and manual clocks whose wall time is a given Unix second.
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

inline constexpr std::int64_t kNow = 1'772'712'000;  // 5 March 2026 12:00 UTC

inline base::ManualClock clock_at(std::int64_t unix_seconds) {
    return base::ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}
