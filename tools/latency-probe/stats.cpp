/*
 * Reduces latencies and byte counts to the figures of a run. A StampLog turns sightings of stamped
 * frames into one latency per new counter; figures() summarises one log, and pooled_figures()
 * joins the raw values of several sessions before taking percentiles. Missing samples give empty
 * percentiles, and a duration that is not positive leaves the rates at 0.
 */
#include "tools/latency-probe/stats.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tools::latency_probe {

std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const double clamped = std::clamp(p, 0.0, 100.0);
    // Nearest rank: the smallest value with at least p% of the values at or below it.
    auto rank = static_cast<std::size_t>(std::ceil(clamped / 100.0 * static_cast<double>(values.size())));
    // Only p = 0 ends up here; it means the smallest value. Otherwise 10 values with p = 95 give
    // ceil(9.5) = 10, the largest.
    if (rank == 0) rank = 1;
    return values[rank - 1];
}

void StampLog::seen(std::uint32_t counter, std::uint64_t stamp_us, std::uint64_t now_us) {
    // Counters only grow; an older or repeated one is a picture already counted.
    if (last_ && counter <= *last_) return;
    if (!first_) first_ = counter;
    last_ = counter;
    // A stamp later than the arrival counts as 0 ms, since the unsigned difference would wrap to a
    // huge number.
    const double ms = now_us >= stamp_us ? static_cast<double>(now_us - stamp_us) / 1000.0 : 0.0;
    latencies_ms_.push_back(ms);
}

std::uint64_t StampLog::skipped() const {
    if (!first_ || !last_) return 0;
    // Seeing 5, 7 and 9 spans 5 counters with 3 latencies, so 2 were skipped. As seen() accepts
    // only growing counters, the span is at least the number of latencies.
    const std::uint64_t span = static_cast<std::uint64_t>(*last_ - *first_) + 1;
    return span - latencies_ms_.size();
}

// The decoded rate and the cores stay at 0 here, as their inputs are not passed in.
RunFigures figures(const StampLog& log, double seconds, std::uint64_t video_bytes) {
    RunFigures f;
    f.samples = log.content_frames();
    f.median_ms = percentile(log.latencies_ms(), 50);
    f.p95_ms = percentile(log.latencies_ms(), 95);
    f.p99_ms = percentile(log.latencies_ms(), 99);
    f.skipped = log.skipped();
    if (seconds > 0) {
        f.content_fps = static_cast<double>(f.samples) / seconds;
        f.kbit_per_s = static_cast<double>(video_bytes) * 8.0 / 1000.0 / seconds;
    }
    return f;
}

// Percentiles of sessions cannot be averaged, so the latencies themselves are joined. Summing
// seconds weights each session by its length: 300 frames in 10 s and 100 in 10 s give 20 per
// second.
RunFigures pooled_figures(const std::vector<SessionRecord>& sessions) {
    std::vector<double> latencies;
    RunFigures f;
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t decoded = 0;
    double host = 0;
    double viewer = 0;
    for (const auto& s : sessions) {
        latencies.insert(latencies.end(), s.log.latencies_ms().begin(), s.log.latencies_ms().end());
        f.skipped += s.log.skipped();
        seconds += s.seconds;
        bytes += s.video_bytes;
        decoded += s.decoded;
        host += s.host_cpu_seconds;
        viewer += s.viewer_cpu_seconds;
    }
    f.samples = latencies.size();
    f.median_ms = percentile(latencies, 50);
    f.p95_ms = percentile(latencies, 95);
    f.p99_ms = percentile(latencies, 99);
    if (seconds > 0) {
        f.content_fps = static_cast<double>(f.samples) / seconds;
        f.decoded_fps = static_cast<double>(decoded) / seconds;
        f.kbit_per_s = static_cast<double>(bytes) * 8.0 / 1000.0 / seconds;
        f.host_cores = host / seconds;
        f.viewer_cores = viewer / seconds;
    }
    return f;
}

std::string format_ms(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : std::string("-"); }

}  // namespace tools::latency_probe
