// Both capturers against a private X server: the picture, the cursor, monitors, desktop changes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/capture/capture.hpp"
#include "tests/capture/x_screen.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/x_modes.hpp"

namespace core::capture {
namespace {

using captest::DesktopScope;
using captest::XScreen;

// Runs each test once per capturer: unset TAVRUNE_CAPTURE (XShm) and "gdi" (XGetImage).
class CapturerTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        env_.set("TAVRUNE_CONFIG_DIR", tmp_.path().string());
        // The parameter is a `const char*`; without the std::string, `==` would compare addresses
        // instead of text.
        if (std::string(GetParam()) == "xgetimage") {
            env_.set("TAVRUNE_CAPTURE", "gdi");
        } else {
            env_.unset("TAVRUNE_CAPTURE");
        }
    }
    // The test parameter doubles as the name the capturer must report, so a silent fallback to the
    // other capturer fails the test.
    std::string expected_name() const { return GetParam(); }

    // Members are destroyed in reverse order, so env_ goes before the directory that its variable
    // points to.
    testsupport::TempDir tmp_;
    testsupport::ScopedEnv env_;
};

// Here x and y count from the frame's corner, while left and top give the monitor's place on the
// screen, since the pattern is defined in screen coordinates. With w = 320 and a monitor at (320,
// 0), pixel (17, 33) is read at byte (33 * 320 + 17) * 4 = 42308 and compared with the pattern at
// (337, 33). A failed ASSERT leaves only this helper, not the calling test.
void expect_pattern_at(const std::vector<std::uint8_t>& frame, std::uint64_t w, int left, int top, int x, int y) {
    const auto* p = &frame[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4];
    ASSERT_EQ(p[0], captest::pat_b(left + x, top + y)) << x << "," << y;
    ASSERT_EQ(p[1], captest::pat_g(left + x, top + y)) << x << "," << y;
    ASSERT_EQ(p[2], captest::pat_r(left + x, top + y)) << x << "," << y;
    ASSERT_EQ(p[3], 255) << x << "," << y;
}

TEST_P(CapturerTest, DeliversTheDrawnPatternAsBgra) {
    XScreen screen(640, 480);
    ASSERT_TRUE(screen.ok());
    screen.paint_pattern();
    screen.set_cursor(0, 0, 0, 0, 0);  // invisible: every pixel is the pattern's
    DesktopScope desk(screen.name());

    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    EXPECT_EQ((*c)->name(), expected_name());
    EXPECT_EQ((*c)->size(), (std::pair<std::uint64_t, std::uint64_t>{640, 480}));
    // The geometry comes from a free function rather than from the capturer, so this also checks
    // that opening a capturer publishes it: output width, monitor rectangle, output height.
    EXPECT_EQ(capture_geometry(), (CaptureGeometry{640, Monitor{0, 0, 640, 480, false}, 480}));

    std::vector<std::uint8_t> frame(7, 1);  // wrong size on purpose: grab sets it
    ASSERT_TRUE((*c)->grab(frame).has_value());
    ASSERT_EQ(frame.size(), 640u * 480 * 4);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) expect_pattern_at(frame, 640, 0, 0, x, y);
}

TEST_P(CapturerTest, DrawsTheCursorAtThePointerWithItsHotspot) {
    XScreen screen(640, 480);
    ASSERT_TRUE(screen.ok());
    screen.paint([](int, int) { return 0x000000UL; });
    // An 8 x 8 cursor with hotspot (3, 5). With the pointer at (100, 100) its top left lands on
    // (100 - 3, 100 - 5) = (97, 95).
    screen.set_cursor(8, 8, 3, 5, 0xFF0000);
    screen.warp(100, 100);
    DesktopScope desk(screen.name());

    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE((*c)->grab(frame).has_value());
    // Byte 2 of a BGRA pixel is red. The background is black, so 255 there can only come from the
    // cursor.
    auto red_at = [&](int x, int y) { return frame[(static_cast<std::size_t>(y) * 640 + x) * 4 + 2] == 255; };
    // The 8 x 8 cursor covers x 97..104, y 95..102.
    EXPECT_TRUE(red_at(97, 95));
    EXPECT_TRUE(red_at(104, 102));
    EXPECT_TRUE(red_at(100, 100));
    // These four points lie one pixel outside the cursor's top-left and bottom-right corners, so
    // an offset of a single pixel in either direction is caught.
    EXPECT_FALSE(red_at(96, 95));
    EXPECT_FALSE(red_at(97, 94));
    EXPECT_FALSE(red_at(105, 102));
    EXPECT_FALSE(red_at(104, 103));

    // It follows the pointer on the next picture.
    screen.warp(300, 200);
    // The same capturer and buffer are used again: the pointer has to be read anew for each grab,
    // and the old cursor must not remain in the picture.
    ASSERT_TRUE((*c)->grab(frame).has_value());
    EXPECT_FALSE(red_at(100, 100));
    EXPECT_TRUE(red_at(297, 195));
    EXPECT_TRUE(red_at(304, 202));
}

TEST_P(CapturerTest, LargeScreenIsScaledAndTheCursorPlacedByTheScale) {
    XScreen screen(2560, 1440);
    ASSERT_TRUE(screen.ok());
    // The colours meet at x = 1280, half the source width, so the edge must fall at half the
    // output width, 960.
    screen.paint([](int x, int) { return x < 1280 ? 0x102030UL : 0x405060UL; });
    screen.set_cursor(4, 4, 1, 2, 0xFFFFFF);
    screen.warp(2000, 1000);
    DesktopScope desk(screen.name());

    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    // 2560 x 1440 is reduced by 0.75 on both axes: 2560 * 0.75 = 1920 and 1440 * 0.75 = 1080.
    EXPECT_EQ((*c)->size(), (std::pair<std::uint64_t, std::uint64_t>{1920, 1080}));
    EXPECT_EQ(capture_geometry(), (CaptureGeometry{1920, Monitor{0, 0, 2560, 1440, false}, 1080}));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE((*c)->grab(frame).has_value());
    ASSERT_EQ(frame.size(), 1920u * 1080 * 4);
    // Packs a BGRA pixel into 0xRRGGBB, the form the paint colours are written in, and leaves
    // alpha out.
    auto px = [&](int x, int y) {
        const auto* p = &frame[(static_cast<std::size_t>(y) * 1920 + x) * 4];
        return (unsigned{p[2]} << 16) | (unsigned{p[1]} << 8) | p[0];
    };
    EXPECT_EQ(px(10, 10), 0x102030u);
    EXPECT_EQ(px(1900, 10), 0x405060u);
    // Output column 959 maps to source 1278 and 1279: still the left colour; 960 to 1280.
    EXPECT_EQ(px(959, 500), 0x102030u);
    EXPECT_EQ(px(960, 500), 0x405060u);
    // Pointer (2000, 1000) -> (1500, 750) in the picture, minus the unscaled hotspot (1, 2).
    EXPECT_EQ(px(1499, 748), 0xFFFFFFu);
    // The cursor keeps its 4 x 4 size although the picture shrinks: from (1499, 748) it reaches
    // (1499 + 3, 748 + 3) = (1502, 751). A scaled cursor would be 3 pixels wide and miss this
    // point.
    EXPECT_EQ(px(1502, 751), 0xFFFFFFu);
    EXPECT_NE(px(1498, 748), 0xFFFFFFu);
    EXPECT_NE(px(1503, 751), 0xFFFFFFu);
}

TEST_P(CapturerTest, VirtualMonitorsAreListedPrimaryFirstAndChosenByIndex) {
    XScreen screen(640, 480);
    ASSERT_TRUE(screen.ok());
    screen.paint_pattern();
    screen.set_cursor(0, 0, 0, 0, 0);
    // The primary monitor is deliberately given second. The list must move it to the front and
    // keep the other two in their given order.
    screen.set_monitors({{0, 0, 320, 240, false}, {320, 0, 320, 480, true}, {0, 240, 320, 240, false}});
    DesktopScope desk(screen.name());

    const std::vector<Monitor> want{{320, 0, 320, 480, true}, {0, 0, 320, 240, false}, {0, 240, 320, 240, false}};
    EXPECT_EQ(list_monitors(), want);

    struct Row {
        std::uint32_t index;
        Monitor m;
    };
    // Indexes 0 to 2 pick from the sorted list; 3 is the first one past its end, and like 99 it
    // falls back to the primary instead of failing.
    const Row rows[] = {{0, want[0]}, {1, want[1]}, {2, want[2]}, {3, want[0]}, {99, want[0]}};
    for (const auto& r : rows) {
        auto c = open_capturer(r.index);
        ASSERT_TRUE(c.has_value()) << c.error().to_string();
        const auto [w, h] = (*c)->size();
        // Each of these monitors is small enough to be captured unscaled, so output size and
        // monitor size agree.
        EXPECT_EQ(w, static_cast<std::uint64_t>(r.m.w));
        EXPECT_EQ(h, static_cast<std::uint64_t>(r.m.h));
        EXPECT_EQ(capture_geometry()->monitor, r.m);
        std::vector<std::uint8_t> frame;
        ASSERT_TRUE((*c)->grab(frame).has_value());
        // The first pixel, the last pixel and one inside are enough to show a wrong monitor offset
        // or row length, because the pattern depends on the screen position.
        expect_pattern_at(frame, w, r.m.x, r.m.y, 0, 0);
        expect_pattern_at(frame, w, r.m.x, r.m.y, static_cast<int>(w) - 1, static_cast<int>(h) - 1);
        expect_pattern_at(frame, w, r.m.x, r.m.y, 17, 33);
    }
}

TEST_P(CapturerTest, CursorOnAnotherMonitorIsNotDrawn) {
    XScreen screen(640, 480);
    ASSERT_TRUE(screen.ok());
    screen.paint([](int, int) { return 0x000000UL; });
    // With the hotspot at (0, 0) the pointer position is also the cursor's top-left pixel, which
    // makes the monitor border exact.
    screen.set_cursor(8, 8, 0, 0, 0xFF0000);
    screen.set_monitors({{0, 0, 320, 480, true}, {320, 0, 320, 480, false}});
    DesktopScope desk(screen.name());
    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    std::vector<std::uint8_t> frame;

    screen.warp(319, 10);  // dx = w - 1: drawn, clipped to one column
    ASSERT_TRUE((*c)->grab(frame).has_value());
    // Row 10, last column: (10 * 320 + 319) * 4 + 2 = 14078, the red byte of the one visible
    // cursor column.
    EXPECT_EQ(frame[(10 * 320 + 319) * 4 + 2], 255);

    screen.warp(320, 10);  // on the second monitor
    ASSERT_TRUE((*c)->grab(frame).has_value());
    // The whole frame is scanned, since a cursor drawn past the right edge without clipping could
    // show up at the start of the following rows.
    for (std::size_t i = 0; i < frame.size(); i += 4) ASSERT_EQ(frame[i + 2], 0) << i / 4;
}

TEST_P(CapturerTest, NoDisplayMeansNoMonitor) {
    DesktopScope desk("");
    desk.none();
    EXPECT_TRUE(list_monitors().empty());
    auto c = open_capturer(0);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().to_string(), "no monitor found");
}

// A mode change on the capturer's monitor, whichever way the screen goes: the grab fails (as a
// duplication loses its access), and a capturer opened afterwards shows the whole new screen.
// The area beyond the old size is red, the rest blue: a capturer still grabbing the old rectangle
// shows no red.
TEST_P(CapturerTest, AModeChangeFailsTheGrabAndTheNextCapturerShowsTheWholeScreen) {
    // The out sizes are written as literals, independent of fit_output_size. 1600 x 1200 is too
    // tall and shrinks by 0.9 to 1440 x 1080; 1600 x 900 and 1024 x 768 keep their size.
    struct Case {
        int from_w, from_h, to_w, to_h;
        std::uint64_t out_w, out_h;
    };
    const Case cases[] = {
        {1280, 1024, 1600, 1200, 1440, 1080},  // grows: the old corner would stay live
        {1280, 1024, 1600, 900, 1600, 900},
        {1600, 1200, 1024, 768, 1024, 768},    // shrinks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} to {}x{}", c.from_w, c.from_h, c.to_w, c.to_h));
        // The screen starts at 1600 x 1200, the largest width and height in the table, so every
        // mode used below fits into it.
        XScreen screen(1600, 1200);
        ASSERT_TRUE(screen.ok());
        ASSERT_TRUE(testsupport::set_screen_mode(screen.d(), c.from_w, c.from_h));
        screen.paint([&](int x, int y) { return x >= c.from_w || y >= c.from_h ? 0xFF0000UL : 0x0000FFUL; });
        screen.set_cursor(0, 0, 0, 0, 0);
        DesktopScope desk(screen.name());
        auto first = open_capturer(0);
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
        ASSERT_EQ((*first)->name(), expected_name());
        const auto [fw, fh] = fit_output_size(c.from_w, c.from_h);
        ASSERT_EQ((*first)->size(), (std::pair{fw, fh}));
        std::vector<std::uint8_t> frame;
        ASSERT_TRUE((*first)->grab(frame).has_value());

        ASSERT_TRUE(testsupport::set_screen_mode(screen.d(), c.to_w, c.to_h));
        std::string failure;
        // The server's notice reaches the capturer's own connection a moment later.
        const bool failed = testsupport::eventually(
            [&] {
                // Grabs may still succeed until the notice has been handled, so this repeats every
                // 20 ms for up to 10 s and keeps the text of the failing grab.
                auto st = (*first)->grab(frame);
                if (!st) failure = st.error().to_string();
                return !st.has_value();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        ASSERT_TRUE(failed) << "the capturer went on grabbing the old rectangle";
        // The exact text is checked only when a side grew. For the shrinking case any error is
        // accepted.
        if (c.to_w > c.from_w || c.to_h > c.from_h) {
            EXPECT_EQ(failure, fmt::format("monitor changed from {}x{}+0+0 to {}x{}+0+0", c.from_w, c.from_h, c.to_w, c.to_h));
        }
        // The failed capturer is destroyed before the next one is opened, so the new one starts
        // without the old one's resources around.
        first->reset();

        auto next = open_capturer(0);
        ASSERT_TRUE(next.has_value()) << next.error().to_string();
        ASSERT_EQ((*next)->size(), (std::pair{c.out_w, c.out_h}));
        ASSERT_TRUE((*next)->grab(frame).has_value());
        ASSERT_EQ(frame.size(), c.out_w * c.out_h * 4);
        const auto* corner = &frame[(c.out_w * c.out_h - 1) * 4];  // bottom right
        // One longer side is enough. From 1280 x 1024 to 1600 x 900 the height drops, yet the
        // corner at x = 1599 lies beyond 1280 and is red. In the shrinking case nothing was
        // painted red, so the corner stays blue.
        const bool grew = c.to_w > c.from_w || c.to_h > c.from_h;
        EXPECT_EQ(corner[2], grew ? 0xFF : 0x00) << "red in the bottom-right corner of a grown screen";
        EXPECT_EQ(corner[0], grew ? 0x00 : 0xFF);
    }
}

// The parameter also becomes the test name's suffix, and googletest allows only letters, digits
// and underscores there.
INSTANTIATE_TEST_SUITE_P(Capturers, CapturerTest, ::testing::Values("xshm", "xgetimage"),
                         [](const auto& info) { return std::string(info.param); });

// The XShm capturer does not move to another display: once the desktop changes, its grab fails and
// the caller has to open a new capturer.
TEST(DesktopChange, XShmCapturerFailsItsGrab) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string()).unset("TAVRUNE_CAPTURE");
    XScreen a(320, 240);
    XScreen b(320, 240);
    ASSERT_TRUE(a.ok() && b.ok());
    DesktopScope desk(a.name());
    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ((*c)->name(), "xshm");
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE((*c)->grab(frame).has_value());
    desk.set(b.name());
    // No polling here, unlike after a mode change: the very first grab after the switch must
    // notice the new desktop.
    auto st = (*c)->grab(frame);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), "input desktop changed to " + b.name());
}

// In contrast to XShm, this capturer stays usable across a desktop change. Both screens have the
// same size, so only the colours tell which one was grabbed.
TEST(DesktopChange, XGetImageCapturerFollowsTheNewDisplay) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string()).set("TAVRUNE_CAPTURE", "gdi");
    XScreen a(320, 240);
    XScreen b(320, 240);
    ASSERT_TRUE(a.ok() && b.ok());
    a.paint([](int, int) { return 0x112233UL; });
    b.paint([](int, int) { return 0x445566UL; });
    a.set_cursor(0, 0, 0, 0, 0);
    b.set_cursor(0, 0, 0, 0, 0);
    DesktopScope desk(a.name());
    auto c = open_capturer(0);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ((*c)->name(), "xgetimage");
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE((*c)->grab(frame).has_value());
    EXPECT_EQ(frame[2], 0x11);
    desk.set(b.name());
    // The same capturer object must deliver screen b at once: 0x445566 is stored as bytes 0x66,
    // 0x55, 0x44.
    ASSERT_TRUE((*c)->grab(frame).has_value());
    EXPECT_EQ(frame[2], 0x44);
    EXPECT_EQ(frame[1], 0x55);
    EXPECT_EQ(frame[0], 0x66);
}

}  // namespace
}  // namespace core::capture
