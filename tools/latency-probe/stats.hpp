#pragma once
// Figures of one probe run: latency percentiles, content frames seen per second, bit rate and
// CPU time, from what the viewer saw.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools::latency_probe {

// The p-th percentile (0..100) by the nearest-rank method over unsorted values; none when empty.
std::optional<double> percentile(std::vector<double> values, double p);

// Collects stamps as the viewer sees decoded frames: only the first sighting of each content frame
// counts (a repeated picture is no new content).
class StampLog {
public:
    // A decoded frame carrying this stamp arrived at `now_us` (same clock as the stamp).
    void seen(std::uint32_t counter, std::uint64_t stamp_us, std::uint64_t now_us);

    std::size_t content_frames() const { return latencies_ms_.size(); }
    // Counters skipped between the first and the last one seen (content the viewer never saw).
    std::uint64_t skipped() const;
    const std::vector<double>& latencies_ms() const { return latencies_ms_; }

private:
    std::optional<std::uint32_t> first_;
    std::optional<std::uint32_t> last_;
    std::vector<double> latencies_ms_;
};

struct RunFigures {
    std::size_t samples = 0;
    std::optional<double> median_ms;
    std::optional<double> p95_ms;
    std::optional<double> p99_ms;
    double content_fps = 0;
    double decoded_fps = 0;  // pictures the viewer decoded, new content or not
    double kbit_per_s = 0;
    double host_cores = 0;    // CPU seconds per second
    double viewer_cores = 0;
    std::uint64_t skipped = 0;
};

// Latency figures from the log, content frames per second over `seconds`, the bit rate from the
// bytes of video received in that time.
RunFigures figures(const StampLog& log, double seconds, std::uint64_t video_bytes);

// What one session of a row measured. Content and capture both tick at a fixed rate, so their
// phase, and with it up to one capture interval of latency, is fixed for a session's life and
// random between sessions: a row pools several sessions.
struct SessionRecord {
    StampLog log;
    double seconds = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t decoded = 0;
    double host_cpu_seconds = 0;
    double viewer_cpu_seconds = 0;
};

// The figures over every session: percentiles over all their latencies, rates and cores over
// their summed time.
RunFigures pooled_figures(const std::vector<SessionRecord>& sessions);

// "12.3" or "-" for a missing figure.
std::string format_ms(const std::optional<double>& v);

}  // namespace tools::latency_probe
