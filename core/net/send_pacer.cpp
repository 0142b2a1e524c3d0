/*
 * Works as a leaky bucket: each packet raises a level that drains with time, and its wait is the
 * time needed to drain what exceeds the burst.
 */
#include "core/net/send_pacer.hpp"

#include <algorithm>

namespace core::net {

std::chrono::nanoseconds SendPacer::admit(std::size_t bytes, Clock::time_point now) {
    if (last_ && now > *last_) {
        const double drained = std::chrono::duration<double>(now - *last_).count() * rate_;
        level_ = std::max(0.0, level_ - drained);
    }
    if (!last_ || now > *last_) last_ = now;
    // With the defaults, a 1200-byte packet on a level of 49152 is 1200 over, so it waits 1200 /
    // 5000000 s, or 240 microseconds.
    const double excess = level_ + static_cast<double>(bytes) - burst_;
    level_ += static_cast<double>(bytes);
    if (excess <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(excess / rate_ * 1e9));
}

}  // namespace core::net
