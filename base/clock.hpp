#pragma once
// Time sources behind one interface, so tests can move time by hand.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time for time-outs and back-offs.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Wall-clock time for log lines, file names and caches.
    virtual std::chrono::system_clock::time_point system_now() const = 0;

    // Whole seconds since 1970, rounded down; a clock before 1970 reads 0.
    std::int64_t unix_seconds() const;
};

// The real clocks.
const Clock& system_clock();

// A clock that only moves when told to; safe to read from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{},
                         std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point{});
    std::chrono::steady_clock::time_point steady_now() const override;
    std::chrono::system_clock::time_point system_now() const override;
    void advance(std::chrono::nanoseconds d);
    void set_system(std::chrono::system_clock::time_point t);

private:
    std::atomic<std::int64_t> mono_ns_;
    std::atomic<std::int64_t> wall_ns_;
};

}  // namespace base
