/*
 * Supplies the real time source and the hand-moved one behind the same interface. The manual clock
 * keeps both of its times as nanosecond counts in atomics and converts them to the library's time
 * points on each read.
 */
#include "base/clock.hpp"

namespace base {
namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::int64_t Clock::unix_seconds() const {
    const auto since = system_now().time_since_epoch();
    if (since.count() < 0) return 0;
    // The cast truncates toward zero, which equals rounding down only because negative times have
    // returned already.
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

const Clock& system_clock() {
    // Built once on first use, even with several threads calling, and valid until the program's
    // static objects are destroyed.
    static const RealClock clock;
    return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono)
    : mono_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count()),
      wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count()) {}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(mono_ns_.load())));
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    // Each addition is atomic but the pair is not: a reader in between sees only the monotonic
    // time moved.
    mono_ns_ += d.count();
    wall_ns_ += d.count();
}

void ManualClock::set_system(std::chrono::system_clock::time_point t) {
    // Leaves the monotonic time alone, so a wall-clock jump does not disturb measured intervals.
    wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace base
