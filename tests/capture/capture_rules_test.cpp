// The pure pieces of capture: output size, monitor order and choice, scaling, cursor placement.
#include <gtest/gtest.h>

#include "core/capture/capture.hpp"

namespace core::capture {
namespace {

TEST(FitOutputSize, Table) {
    struct Row {
        std::int32_t w, h;
        std::uint64_t ow, oh;
    };
    // Sizes that do not fit 1920x1080 shrink in proportion, fractions are cut and each side is
    // made even, with 2 as the least. 3440x1440 gives a height of 1440 * 1920 / 3440 = 803.7, cut
    // to 803 and then 802; 1080x1920 gives a width of 607.5, so 606.
    const Row rows[] = {
        {1920, 1080, 1920, 1080}, {2560, 1440, 1920, 1080}, {3840, 2160, 1920, 1080}, {2560, 1600, 1728, 1080},
        {1920, 1200, 1728, 1080}, {2880, 1800, 1728, 1080}, {2560, 1080, 1920, 810},  {3440, 1440, 1920, 802},
        {1600, 1200, 1440, 1080}, {1080, 1920, 606, 1080},  {1366, 768, 1366, 768},   {1280, 1024, 1280, 1024},
        {1365, 767, 1364, 766},   {0, 0, 2, 2},             {1, 1, 2, 2},             {3, 3, 2, 2},
        {-5, 100, 2, 100},
    };
    for (const auto& r : rows) {
        const auto [ow, oh] = fit_output_size(r.w, r.h);
        EXPECT_EQ(ow, r.ow) << r.w << "x" << r.h;
        EXPECT_EQ(oh, r.oh) << r.w << "x" << r.h;
    }
}

TEST(MonitorOrder, PrimaryFirstThenLeftToRightThenTopToBottom) {
    struct Case {
        std::vector<Monitor> in;
        std::vector<Monitor> out;
    };
    const Monitor left{-1920, 0, 1920, 1080, false};
    const Monitor primary{0, 0, 2560, 1440, true};
    const Monitor right{2560, 0, 1920, 1080, false};
    const Monitor below{2560, 1080, 1920, 1080, false};
    // right and below share x = 2560, so y decides between them; without a primary, x alone puts
    // left before right.
    const Case cases[] = {
        {{left, primary}, {primary, left}},
        {{right, left}, {left, right}},
        {{below, right, primary, left}, {primary, left, right, below}},
        {{}, {}},
        {{right}, {right}},
    };
    for (const auto& c : cases) {
        auto v = c.in;
        sort_monitors(v);
        EXPECT_EQ(v, c.out);
    }
}

// Position and the primary flag tie here and size is no sort key, so the sort has to be stable.
TEST(MonitorOrder, EqualMonitorsKeepTheirOrder) {
    std::vector<Monitor> v{{0, 0, 800, 600, false}, {0, 0, 1024, 768, false}};
    sort_monitors(v);
    EXPECT_EQ(v[0].w, 800);
    EXPECT_EQ(v[1].w, 1024);
}

TEST(ChooseMonitor, IndexPastTheEndTakesTheFirst) {
    const std::vector<Monitor> list{{0, 0, 100, 100, true}, {100, 0, 200, 100, false}};
    EXPECT_EQ(choose_monitor(list, 0)->w, 100);
    EXPECT_EQ(choose_monitor(list, 1)->w, 200);
    EXPECT_EQ(choose_monitor(list, 2)->w, 100);
    EXPECT_EQ(choose_monitor(list, 0xFFFFFFFFu)->w, 100);
    // With no monitors there is no first to fall back on, and the result is empty.
    EXPECT_FALSE(choose_monitor({}, 0).has_value());
}

// The match is exact: case and surrounding blanks count, and an unset value does not select the
// plain capturer.
TEST(CaptureSelection, OnlyExactlyGdiSelectsThePlainCapturer) {
    EXPECT_TRUE(wants_plain_capture(std::string("gdi")));
    EXPECT_FALSE(wants_plain_capture(std::string("GDI")));
    EXPECT_FALSE(wants_plain_capture(std::string(" gdi")));
    EXPECT_FALSE(wants_plain_capture(std::string("gdi ")));
    EXPECT_FALSE(wants_plain_capture(std::string("")));
    EXPECT_FALSE(wants_plain_capture(std::nullopt));
}

TEST(ScaleFrame, EqualSizeCopiesAndSetsAlpha) {
    // 2 x 1 source with a padded stride of 12 bytes.
    const std::uint8_t src[12] = {1, 2, 3, 0, 4, 5, 6, 7, 99, 99, 99, 99};
    std::uint8_t out[8] = {};
    // The source stride of 12 is 8 bytes of pixels and 4 of padding. The 99s must not reach the
    // output, and the fourth byte of a pixel becomes 255 whatever it held.
    scale_frame(src, 12, 2, 1, out, 2, 1);
    const std::uint8_t want[8] = {1, 2, 3, 255, 4, 5, 6, 255};
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), std::vector<std::uint8_t>(want, want + 8));
}

TEST(ScaleFrame, DownscaleAveragesTwoByTwoAndTruncates) {
    // 4 x 2 source to 2 x 1: columns 0 and 2, rows 0 and 1 (the next row and column).
    std::vector<std::uint8_t> src(4 * 2 * 4, 0);
    // Only the first byte of each pixel is set; the others stay 0.
    auto px = [&](int x, int y, std::uint8_t b) { src[(y * 4 + x) * 4] = b; };
    px(0, 0, 10), px(1, 0, 11), px(0, 1, 12), px(1, 1, 14);  // sum 47 -> 11
    px(2, 0, 200), px(3, 0, 201), px(2, 1, 202), px(3, 1, 203);  // sum 806 -> 201
    std::uint8_t out[8] = {};
    scale_frame(src.data(), 16, 4, 2, out, 2, 1);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[4], 201);
    EXPECT_EQ(out[3], 255);
}

TEST(CursorOrigin, Table) {
    const Monitor m{1920, 0, 2560, 1440, false};
    struct Row {
        std::int32_t px, py;
        std::uint64_t ow, oh;
        std::int32_t xhot, yhot;
        std::optional<std::pair<std::int64_t, std::int64_t>> want;
    };
    // The pointer is taken relative to the monitor's corner, scaled to the output and then moved
    // back by the hotspot: 1280 * 1920 / 2560 = 960, less 4. A pointer off the monitor gives
    // nothing.
    const Row rows[] = {
        {1920, 0, 2560, 1440, 0, 0, std::pair<std::int64_t, std::int64_t>{0, 0}},
        {1919, 10, 2560, 1440, 0, 0, std::nullopt},                 // on the monitor to the left
        {1920 + 2559, 1439, 2560, 1440, 0, 0, std::pair<std::int64_t, std::int64_t>{2559, 1439}},  // dx = w - 1
        {1920 + 2560, 0, 2560, 1440, 0, 0, std::nullopt},           // dx = w
        {1920 + 1280, 720, 1920, 1080, 4, 6, std::pair<std::int64_t, std::int64_t>{960 - 4, 540 - 6}},  // hotspot unscaled
        {1920 + 1, 1, 1920, 1080, 0, 0, std::pair<std::int64_t, std::int64_t>{0, 0}},  // 1920 / 2560 truncates
        {1920 + 100, -1, 1920, 1080, 0, 0, std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(cursor_origin(m, r.ow, r.oh, r.px, r.py, r.xhot, r.yhot), r.want) << r.px << "," << r.py;
    }
}

TEST(CursorCache, TheThirtyFourthShapeEmptiesTheCacheFirst) {
    CursorCache cache;
    for (std::uint64_t s = 1; s <= 33; ++s) cache.add(s, CursorImage{static_cast<std::int32_t>(s), 0, 0, 0, {}});
    EXPECT_EQ(cache.size(), 33u);
    ASSERT_NE(cache.find(1), nullptr);
    EXPECT_EQ(cache.find(17)->xhot, 17);
    // The cache takes 33 shapes and is emptied whole when one more comes, so only shape 34
    // remains.
    cache.add(34, CursorImage{34, 0, 0, 0, {}});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(1), nullptr);
    ASSERT_NE(cache.find(34), nullptr);
}

TEST(BlendCursor, PremultipliedOverAndClipped) {
    // 3 x 1 picture, grey 100; a 2 x 1 cursor at x = 2: only its first pixel lands.
    std::vector<std::uint8_t> frame(3 * 4, 100);
    // Pixels are alpha, red, green, blue from the top byte down, with the colour already
    // multiplied by alpha.
    CursorImage c{0, 0, 2, 1, {0x80400000u, 0xFF00FF00u}};  // half-transparent dark red, then green
    blend_cursor(frame, 3, 1, 2, 0, c);
    // Alpha 0x80 is 128, so the picture keeps 255 - 128 = 127 parts: (12700 + 127) / 255 = 50.
    // Adding 127 rounds to nearest. Red adds 64 and becomes 114.
    EXPECT_EQ(frame[8 + 0], 0 + (100 * 127 + 127) / 255);   // blue
    EXPECT_EQ(frame[8 + 1], 0 + (100 * 127 + 127) / 255);   // green
    EXPECT_EQ(frame[8 + 2], 0x40 + (100 * 127 + 127) / 255);  // red
    EXPECT_EQ(frame[0], 100);
    // Opaque pixel replaces; off-picture origin draws nothing.
    blend_cursor(frame, 3, 1, -1, 0, c);
    // At x = -1 the first cursor pixel falls off the left edge and the opaque green one lands on
    // pixel 0.
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame[2], 0);
    std::vector<std::uint8_t> before = frame;
    // Row 1 is below a picture one row high.
    blend_cursor(frame, 3, 1, 0, 1, c);
    EXPECT_EQ(frame, before);
}

TEST(CaptureGeometry, PublishedRecordIsCopiedOut) {
    publish_capture_geometry(Monitor{1920, 0, 2560, 1440, false}, 1920, 1080);
    const auto g = capture_geometry();
    ASSERT_TRUE(g.has_value());
    // The fields stand in another order than the arguments above: output width, monitor, output
    // height.
    EXPECT_EQ(*g, (CaptureGeometry{1920, Monitor{1920, 0, 2560, 1440, false}, 1080}));
}

}  // namespace
}  // namespace core::capture
