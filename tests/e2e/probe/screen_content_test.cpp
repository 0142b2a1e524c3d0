// The stamp reader against the real content program, read straight off a private X server.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tools/demo/harness/child.hpp"
#include "tools/latency-probe/stamp.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace lp = tools::latency_probe;
using namespace std::chrono_literals;

namespace {

#ifdef TAVRUNE_SCREEN_CONTENT
const char* kScreenContent = TAVRUNE_SCREEN_CONTENT;
#else
// A null path makes both tests skip instead of fail, just as a path to a file that does not exist
// does.
const char* kScreenContent = nullptr;
#endif

// The stamp corner of the root window as RGBA.
std::vector<std::uint8_t> grab_corner(const std::string& display) {
    // Stays empty when the display cannot be opened or the grab gives no image; stamp_on takes
    // emptiness as failure.
    std::vector<std::uint8_t> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, lp::kStampWidth, lp::kStampHeight, AllPlanes, ZPixmap);
    if (img) {
        out.reserve(static_cast<std::size_t>(lp::kStampWidth) * lp::kStampHeight * 4);
        for (int y = 0; y < lp::kStampHeight; ++y) {
            for (int x = 0; x < lp::kStampWidth; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                // The masks come from the image but the shifts are fixed, so this needs eight bits
                // a channel with red in bits 16 to 23, green in 8 to 15 and blue lowest. Pixel
                // 0xFF8000 then gives 255, 128, 0.
                out.push_back(static_cast<std::uint8_t>((p & img->red_mask) >> 16));
                out.push_back(static_cast<std::uint8_t>((p & img->green_mask) >> 8));
                out.push_back(static_cast<std::uint8_t>(p & img->blue_mask));
                out.push_back(255);
            }
        }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

// Each call opens its own connection and grabs afresh, so it can be polled. An empty result does
// not tell an unreachable display from an unreadable stamp.
std::optional<lp::Stamp> stamp_on(const std::string& display) {
    const auto px = grab_corner(display);
    if (px.empty()) return std::nullopt;
    return lp::read_stamp(px, lp::kStampWidth, lp::kStampHeight);
}

}  // namespace

TEST(ScreenContent, StaticStampsOnceWithTheMonotonicClock) {
    if (!kScreenContent || !std::filesystem::exists(kScreenContent)) GTEST_SKIP() << "screen-content was not built";
    // Declared before the child, so on an early return the child's handle is destroyed while the
    // server object still exists.
    testsupport::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    // Taken before the spawn, with `after` taken once the grab is done: the stamp's time must lie
    // between them, which holds only if the program and the test read the same clock.
    const auto before = lp::monotonic_us();
    auto child = tools::demo::ChildProcess::spawn(kScreenContent, {"static"}, {{"DISPLAY", x.display()}});
    ASSERT_TRUE(child) << child.error().to_string();
    // The stamp is read once without a retry, so it must be on the screen by the time READY is
    // printed.
    ASSERT_TRUE((*child)->wait_prefix("READY", 30s));
    const auto s = stamp_on(x.display());
    const auto after = lp::monotonic_us();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->counter, 1u);
    EXPECT_GE(s->time_us, before);
    EXPECT_LE(s->time_us, after);
    (*child)->kill(SIGTERM);
    EXPECT_EQ((*child)->wait_exit(5s), 0);
}

TEST(ScreenContent, MotionCountsUp) {
    if (!kScreenContent || !std::filesystem::exists(kScreenContent)) GTEST_SKIP() << "screen-content was not built";
    testsupport::XvfbServer x(640, 480);
    ASSERT_TRUE(x.ok());
    auto child = tools::demo::ChildProcess::spawn(kScreenContent, {"motion", "--fps", "30"}, {{"DISPLAY", x.display()}});
    ASSERT_TRUE(child) << child.error().to_string();
    ASSERT_TRUE((*child)->wait_prefix("READY", 30s));
    const auto first = stamp_on(x.display());
    ASSERT_TRUE(first);
    // The next stamps come at the program's pace, however busy the machine.
    std::optional<lp::Stamp> second;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // An unreadable grab counts as not yet and is tried again.
            second = stamp_on(x.display());
            return second && second->counter > first->counter;
        },
        30s, 20ms))
        << "the stamp stayed at " << first->counter;
    // The expectation above lets the test run on after a timeout, when `second` may be empty; this
    // stops it before the dereferences.
    ASSERT_TRUE(second);
    EXPECT_GT(second->counter, first->counter);
    EXPECT_GT(second->time_us, first->time_us);
    (*child)->kill(SIGTERM);
    (*child)->wait_exit(5s);
}
