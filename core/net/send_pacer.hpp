#pragma once
// Spreads the packets of a large access unit over time. A key frame leaves the packetiser as
// hundreds of packets at once; arriving together they overflow the receiver's socket buffer
// (about 90 packets by default), and what is lost must wait for retransmission or the next key
// frame. Up to `burst` bytes leave at once, the rest at `rate`.
#include <chrono>
#include <cstddef>
#include <optional>

namespace core::net {

inline constexpr double kPaceBytesPerSecond = 5'000'000;  // 40 Mbit/s
inline constexpr std::size_t kPaceBurstBytes = 48 * 1024;

class SendPacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit SendPacer(double bytes_per_second = kPaceBytesPerSecond, std::size_t burst_bytes = kPaceBurstBytes)
        : rate_(bytes_per_second), burst_(static_cast<double>(burst_bytes)) {}

    // How long a packet of `bytes` must wait at `now` before it leaves; it is counted as sent.
    std::chrono::nanoseconds admit(std::size_t bytes, Clock::time_point now);

private:
    double rate_;
    double burst_;
    double level_ = 0;  // bytes sent and not yet drained at `rate_`
    std::optional<Clock::time_point> last_;
};

}  // namespace core::net
