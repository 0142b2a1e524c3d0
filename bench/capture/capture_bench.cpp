// Per-picture costs of the capture thread at 1920 x 1080: grabbing with each capturer, the
// colour conversion and H.264 encoding of a still and of a changing screen.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "core/capture/capture.hpp"
#include "core/capture/encoder.hpp"
#include "core/capture/i420.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace core::capture;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

// Something screen-like: flat areas, edges and text-sized detail.
std::vector<std::uint8_t> desktop_picture(int shift) {
    // Four bytes a pixel, 8,294,400 in all. The cast to std::size_t comes first, so the product is
    // not computed in 32 bits.
    std::vector<std::uint8_t> f(std::size_t{kW} * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
            auto* p = &f[(std::size_t{y} * kW + x) * 4];
            const std::uint32_t sx = x + static_cast<std::uint32_t>(shift);
            const bool window = x > 200 && x < 1400 && y > 100 && y < 900;
            // Marks are 3 pixels wide and repeat every 21, stepping sideways every two rows, in
            // alternate bands of 14 rows. At y = 112 and shift 0 the pixels x = 294 to 296 are
            // dark (98 + 56 = 154, a multiple of 7); shift 5 moves them to 289 to 291. Only this
            // pattern uses the shift, so the window and background stay put between pictures.
            const bool glyph = window && ((sx / 3 + y / 2) % 7 == 0) && (y / 14) % 2 == 0;
            // The background gradient stays within a byte: at the last row, 1079, it reaches 90 +
            // 89 = 179 here and 60 + 53 = 113 in the next channel.
            p[0] = glyph ? 20 : window ? 245 : static_cast<std::uint8_t>(90 + y / 12);
            p[1] = glyph ? 20 : window ? 245 : static_cast<std::uint8_t>(60 + y / 20);
            p[2] = glyph ? 20 : window ? 245 : 30;
            p[3] = 255;
        }
    }
    return f;
}

void capture_bench(benchmark::State& state, bool plain) {
    // Static, so both grab benchmarks and their repeated calls share one server, and the lambda
    // below can use it without capturing it after this call has returned.
    static testsupport::XvfbServer server(kW, kH);
    if (!server.ok()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    core::capture::set_input_desktop_source([] { return std::optional<std::string>(server.display()); });
    // The environment belongs to the whole process, so the other branch has to clear what an
    // earlier plain run left set.
    if (plain) {
        ::setenv("TAVRUNE_CAPTURE", "gdi", 1);
    } else {
        ::unsetenv("TAVRUNE_CAPTURE");
    }
    auto c = open_capturer(0);
    if (!c) {
        state.SkipWithError(c.error().to_string().c_str());
        return;
    }
    // The label comes from the capturer that was really opened, so the report shows which one was
    // measured.
    state.SetLabel(std::string((*c)->name()));
    std::vector<std::uint8_t> frame;
    for (auto _ : state) {
        if (!(*c)->grab(frame)) state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(frame.data());
    }
}

void BM_GrabXShm(benchmark::State& state) { capture_bench(state, false); }
void BM_GrabXGetImage(benchmark::State& state) { capture_bench(state, true); }

void BM_BgraToI420(benchmark::State& state) {
    const auto picture = desktop_picture(0);
    I420Buffer out(kW, kH);
    for (auto _ : state) {
        bgra_to_i420(picture.data(), out);
        benchmark::DoNotOptimize(out.data.data());
    }
}

void encode_bench(benchmark::State& state, bool changing) {
    std::vector<I420Buffer> pictures;
    for (int i = 0; i < (changing ? 16 : 1); ++i) {
        pictures.emplace_back(kW, kH);
        // The temporary picture lives until the end of this statement, long enough for the
        // conversion to read through its pointer. Drawing and converting happen here, outside the
        // timed loop.
        bgra_to_i420(desktop_picture(i * 5).data(), pictures.back());
    }
    auto enc = make_encoder(2000, 30);
    if (!enc) {
        state.SkipWithError(enc.error().to_string().c_str());
        return;
    }
    std::size_t n = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Cycles through the prepared pictures: 16 with shifts 0, 5, up to 75, then back to 0.
        // With a single picture the index is always 0.
        auto unit = (*enc)->encode(pictures[n % pictures.size()], false);
        if (!unit) {
            state.SkipWithError(unit.error().to_string().c_str());
            break;
        }
        bytes += unit->size();
        ++n;
    }
    // Mean size of an encoded unit; the test on n avoids 0 / 0 when the very first encode fails.
    state.counters["bytes_per_unit"] = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0.0;
}

void BM_EncodeStill(benchmark::State& state) { encode_bench(state, false); }
void BM_EncodeChanging(benchmark::State& state) { encode_bench(state, true); }

BENCHMARK(BM_GrabXShm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrabXGetImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgraToI420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeChanging)->Unit(benchmark::kMillisecond);

}  // namespace
