// Decode + convert of a 1920x1080 stream per frame, in this process and through the sink's decoder
// process, and the RGBA conversion against memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "core/record/decode/h264_decoder.hpp"
#include "core/record/i420.hpp"
#include "core/record/video_sink.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"

namespace {

using namespace core::record;

constexpr int kW = 1920, kH = 1080;

// One second of moving 1080p pictures, encoded once.
const std::vector<std::vector<std::uint8_t>>& stream() {
    static const auto units = [] {
        testsupport::H264TestEncoder enc(kW, kH, 8'000'000);
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < 30; ++i) out.push_back(enc.encode(testsupport::pattern_picture(kW, kH, i)));
        return out;
    }();
    return units;
}

void decode(benchmark::State& state, bool with_frames) {
    const auto& units = stream();
    std::size_t delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto shared = std::make_shared<VideoShared>();
        auto cb = with_frames ? std::make_shared<const FrameCallback>([&](RgbaFrame f) {
            benchmark::DoNotOptimize(f.pixels.data());
            ++delivered;
        })
                              : nullptr;
        auto sink = VideoSink::with_decoder(in_process_decoder().value(), shared, cb);
        state.ResumeTiming();
        for (const auto& u : units) sink.push(u);
    }
    // Time per iteration covers all 30 frames; frames/s gives the per-frame cost.
    state.counters["frames/s"] = benchmark::Counter(double(units.size()), benchmark::Counter::kIsIterationInvariantRate);
    benchmark::DoNotOptimize(delivered);
}

void BM_DecodeAndConvert1080p(benchmark::State& state) { decode(state, true); }
void BM_DecodeOnly1080p(benchmark::State& state) { decode(state, false); }
BENCHMARK(BM_DecodeAndConvert1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly1080p)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// One 1080p frame per iteration through a sink, as the track reader feeds it: decode, convert,
// deliver. Wall time is what a frame waits; the process CPU time is this (the viewer's) process
// alone, the decoder process's CPU not included. "median_us" is the median of the single pushes.
void frame_through_sink(benchmark::State& state, bool own_process) {
    const auto& units = stream();
    auto shared = std::make_shared<VideoShared>();
    auto cb = std::make_shared<const FrameCallback>([](RgbaFrame f) { benchmark::DoNotOptimize(f.pixels.data()); });
    auto made = own_process ? VideoSink::create(shared, cb)
                            : base::Result<VideoSink>(VideoSink::with_decoder(in_process_decoder().value(), shared, cb));
    if (!made) {
        state.SkipWithError(made.error().to_string().c_str());
        return;
    }
    VideoSink& sink = *made;
    // The stream starts with its key frame, so going round it again decodes as one long stream.
    for (const auto& u : units) sink.push(u);
    std::vector<double> pushes;
    pushes.reserve(1 << 16);
    std::size_t next = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        sink.push(units[next]);
        pushes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        next = (next + 1) % units.size();
    }
    if (shared->decoder_stopped) state.SkipWithError("the decoder stopped");
    state.counters["median_us"] = median(std::move(pushes));
}

// What the decoder process's stall limit must leave room for: a key frame full of detail, at four
// times the largest picture a host sends (its capture is fitted into 1920 x 1080).
void BM_DecodeKeyFrame4K(benchmark::State& state) {
    static const auto unit = [] {
        testsupport::H264TestEncoder enc(3840, 2160, 40'000'000);
        return enc.encode(testsupport::pattern_picture(3840, 2160, 1));
    }();
    for (auto _ : state) {
        state.PauseTiming();
        auto decoder = H264Decoder::create().value();
        state.ResumeTiming();
        benchmark::DoNotOptimize(decoder.decode(unit));
    }
    state.counters["unit_bytes"] = double(unit.size());
}
BENCHMARK(BM_DecodeKeyFrame4K)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the decoder process adds to a frame, measured in pairs so that the machine's load falls on
// both alike: each iteration pushes the same 1080p unit into a sink decoding here and into one with
// its decoder process, one after the other, and "added_median_us" is the median of the differences.
void BM_Frame1080pAddedByDecoderProcess(benchmark::State& state) {
    const auto& units = stream();
    auto cb = std::make_shared<const FrameCallback>([](RgbaFrame f) { benchmark::DoNotOptimize(f.pixels.data()); });
    auto here = VideoSink::with_decoder(in_process_decoder().value(), std::make_shared<VideoShared>(), cb);
    auto there_shared = std::make_shared<VideoShared>();
    auto there = VideoSink::create(there_shared, cb);
    if (!there) {
        state.SkipWithError(there.error().to_string().c_str());
        return;
    }
    for (const auto& u : units) {
        here.push(u);
        there->push(u);
    }
    std::vector<double> added;
    std::size_t next = 0;
    bool process_first = false;
    auto timed = [](VideoSink& sink, const std::vector<std::uint8_t>& unit) {
        const auto t0 = std::chrono::steady_clock::now();
        sink.push(unit);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        const auto& unit = units[next];
        // Alternating which goes first keeps caches and clock ramps from favouring one side.
        double a = 0, b = 0;
        if (process_first) {
            b = timed(*there, unit);
            a = timed(here, unit);
        } else {
            a = timed(here, unit);
            b = timed(*there, unit);
        }
        process_first = !process_first;
        added.push_back(b - a);
        next = (next + 1) % units.size();
    }
    if (there_shared->decoder_stopped) state.SkipWithError("the decoder stopped");
    state.counters["added_median_us"] = median(added);
}
BENCHMARK(BM_Frame1080pAddedByDecoderProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_Frame1080pInProcess(benchmark::State& state) { frame_through_sink(state, false); }
void BM_Frame1080pDecoderProcess(benchmark::State& state) { frame_through_sink(state, true); }
BENCHMARK(BM_Frame1080pInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3);
BENCHMARK(BM_Frame1080pDecoderProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3);

struct Picture {
    std::vector<std::uint8_t> y, u, v;
    I420View view;
    Picture() {
        std::mt19937 rng(1);
        const int ys = 1984, cs = 992;  // decoder-like strides
        y.resize(std::size_t(ys) * kH);
        u.resize(std::size_t(cs) * kH / 2);
        v.resize(u.size());
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = static_cast<std::uint8_t>(rng());
        view = {y.data(), u.data(), v.data(), ys, cs, kW, kH};
    }
};

void BM_ConvertVector1080p(benchmark::State& state) {
    static const Picture pic;
    std::vector<std::uint8_t> out(std::size_t(kW) * kH * 4);
    for (auto _ : state) {
        i420_to_rgba(pic.view, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}

void BM_ConvertScalar1080p(benchmark::State& state) {
    static const Picture pic;
    std::vector<std::uint8_t> out(std::size_t(kW) * kH * 4);
    for (auto _ : state) {
        i420_to_rgba_scalar(pic.view, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}

// The limit: copying as many bytes as the conversion writes.
void BM_MemcpyRgbaBytes1080p(benchmark::State& state) {
    std::vector<std::uint8_t> src(std::size_t(kW) * kH * 4, 7), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(src.size()));
}

BENCHMARK(BM_ConvertVector1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertScalar1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyRgbaBytes1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
