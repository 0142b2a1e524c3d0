/*
 * Runs the capture, conversion, encoding and decoding steps one after another on the calling
 * thread and times each with a steady clock. Each round grabs a picture, encodes it, pushes a
 * non-empty unit to the decoder and reads the stamp in the grabbed pixels to learn how long that
 * content had waited. Rounds that start during the warm-up run the same steps but leave no
 * samples. After the loop the samples become percentiles, means and a bit rate. A stage that fails
 * ends the measurement with an error naming it, and the samples so far are dropped.
 */
#include "tools/latency-probe/stages.hpp"

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/capture/encoder.hpp"
#include "core/capture/i420.hpp"
#include "core/net/h264_nal.hpp"
#include "core/record/video_sink.hpp"
#include "tools/latency-probe/stamp.hpp"
#include "tools/latency-probe/stats.hpp"

namespace tools::latency_probe {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The 100th percentile by nearest rank is the largest value. With no samples, as for key frames
// when none came after the warm-up, all three figures stay empty.
Spread spread(const std::vector<double>& v) {
    Spread s{percentile(v, 50), percentile(v, 95), percentile(v, 100)};
    return s;
}

// The vectors differ in length: a skipped picture has an encode time but no decode time, a key
// frame's encode time goes into both encode and key_encode, and wait grows only with new content.
struct Samples {
    std::vector<double> wait, grab, convert, encode, key_encode, decode;
    std::uint64_t pictures = 0;
    std::uint64_t key_frames = 0;
    std::uint64_t key_bytes = 0;
    std::uint64_t other_units = 0;
    std::uint64_t other_bytes = 0;
    std::uint64_t skipped = 0;
};

std::unexpected<base::Error> failed(base::Error e, std::string what) { return std::unexpected(std::move(e).context(std::move(what))); }

}  // namespace

base::Result<StageFigures> measure_stages(const std::string& display, double warmup, double seconds,
                                          std::uint32_t kbps, std::uint32_t fps) {
    // The source is needed only while the capturer opens. It is cleared before the result is
    // checked, so a failed open does not leave it set either.
    core::capture::set_input_desktop_source([display] { return std::optional<std::string>(display); });
    auto capturer = core::capture::open_capturer(0);
    core::capture::set_input_desktop_source({});
    if (!capturer) return failed(capturer.error(), "capture");
    auto encoder = core::capture::make_encoder(kbps, fps);
    if (!encoder) return failed(encoder.error(), "encoder");
    auto decoded = std::make_shared<const core::record::FrameCallback>([](core::record::RgbaFrame) {});
    auto sink = core::record::VideoSink::create(std::make_shared<core::record::VideoShared>(), decoded);
    if (!sink) return failed(sink.error(), "decoder");

    const auto [w, h] = (*capturer)->size();
    std::vector<std::uint8_t> bgra;
    core::capture::I420Buffer i420(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    Samples s;
    std::optional<std::uint32_t> last_counter;
    const auto interval = std::chrono::microseconds(1'000'000 / fps);
    const auto start = Clock::now();
    const auto measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto stop = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto deadline = start;
    bool first = true;
    std::uint64_t ticks = 0;
    std::mt19937 random(std::random_device{}());
    // Both ends of the distribution are included, hence the minus one: at 30 fps the interval is
    // 33333 us and the phase runs from 0 to 33332.
    std::uniform_int_distribution<std::int64_t> phase(0, interval.count() - 1);
    while (Clock::now() < stop) {
        const auto t0 = Clock::now();
        if (auto st = (*capturer)->grab(bgra); !st) return failed(st.error(), "grab");
        const auto t1 = Clock::now();
        // Stamps carry CLOCK_MONOTONIC microseconds, so the wait needs its own reading of that
        // clock beside t1.
        const std::uint64_t grabbed_us = monotonic_us();
        core::capture::bgra_to_i420(bgra.data(), i420);
        const auto t2 = Clock::now();
        auto unit = (*encoder)->encode(i420, first);
        first = false;
        if (!unit) return failed(unit.error(), "encode");
        const auto t3 = Clock::now();
        if (!unit->empty()) sink->push(*unit);
        const auto t4 = Clock::now();

        // The stamp is black and white: BGRA reads as RGBA.
        const auto stamp = read_stamp(bgra, static_cast<int>(w), static_cast<int>(h));
        // The start of the round decides, so a round counts with all its stages or with none.
        if (t0 >= measure_from) {
            ++s.pictures;
            s.grab.push_back(ms_between(t0, t1));
            s.convert.push_back(ms_between(t1, t2));
            s.encode.push_back(ms_between(t2, t3));
            // A counter seen in the round before adds no second, longer wait. The time test also
            // keeps the unsigned subtraction from wrapping.
            if (stamp && stamp->counter != last_counter && grabbed_us > stamp->time_us)
                s.wait.push_back(static_cast<double>(grabbed_us - stamp->time_us) / 1000.0);
            if (unit->empty()) {
                ++s.skipped;
            } else {
                s.decode.push_back(ms_between(t3, t4));
                if (core::net::has_idr_nal(*unit)) {
                    ++s.key_frames;
                    s.key_bytes += unit->size();
                    s.key_encode.push_back(ms_between(t2, t3));
                } else {
                    ++s.other_units;
                    s.other_bytes += unit->size();
                }
            }
        }
        // Also kept during the warm-up, so content first seen there adds no wait to the first
        // measured round.
        if (stamp) last_counter = stamp->counter;

        // Paced as the capture thread paces: late pictures are not caught up. Every second the
        // phase against the content's own ticks moves by a random part of an interval, so the
        // wait figure covers every phase, as many sessions would.
        deadline += interval;
        if (++ticks % fps == 0) deadline += std::chrono::microseconds(phase(random));
        const auto now = Clock::now();
        if (deadline > now) {
            std::this_thread::sleep_for(deadline - now);
        } else {
            // With a deadline at 33 ms and the work done at 50 ms, the next round starts at once
            // and its own deadline is 83 ms, not 66.
            deadline = now;
        }
    }

    StageFigures f;
    f.pictures = s.pictures;
    f.wait_ms = spread(s.wait);
    f.grab_ms = spread(s.grab);
    f.convert_ms = spread(s.convert);
    f.encode_ms = spread(s.encode);
    f.key_encode_ms = spread(s.key_encode);
    f.decode_ms = spread(s.decode);
    f.key_frames = s.key_frames;
    // Kilobytes are 1000 bytes: 3 key frames of 90000 bytes together give 30. Without key frames
    // the mean is 0 instead of a division by zero.
    f.key_frame_kbytes = s.key_frames ? static_cast<double>(s.key_bytes) / 1000.0 / static_cast<double>(s.key_frames) : 0;
    f.other_kbytes = s.other_units ? static_cast<double>(s.other_bytes) / 1000.0 / static_cast<double>(s.other_units) : 0;
    f.skipped = s.skipped;
    f.kbit_per_s = static_cast<double>(s.key_bytes + s.other_bytes) * 8.0 / 1000.0 / seconds;
    return f;
}

}  // namespace tools::latency_probe
