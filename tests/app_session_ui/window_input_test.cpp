// Real input through a real window of the toolkit on a private X display (XTest), down to the
// commands the session receives.
#include <X11/keysym.h>

#include <atomic>
#include <thread>

#include "app/keys/translate.hpp"
#include "tests/app_session_ui/view_window.hpp"

namespace view_window {
namespace {

namespace ex = core::extras;
constexpr std::uint32_t ctl = app::keys::keysym_control_l;

app::toolkit::WindowOptions options() {
    app::toolkit::WindowOptions o;
    o.title = "session view test";
    o.app_name = "tavrune-session-view-test";
    o.width = 800;
    o.height = 600;
    return o;
}

std::vector<ex::Key> keys_in(const std::vector<ex::InputEvent>& events) {
    std::vector<ex::Key> out;
    for (const auto& e : events)
        if (const auto* k = std::get_if<ex::Key>(&e)) out.push_back(*k);
    return out;
}

// Runs the view; from frame 10 on (the window is mapped and focused) `script` runs once on a
// thread of its own; the loop ends when `enough` holds for the inputs or after the limit.
::testing::AssertionResult drive(const std::function<void()>& script,
                                 const std::function<bool(const std::vector<ex::InputEvent>&)>& enough,
                                 std::vector<ex::InputEvent>& seen) {
    std::thread input;
    std::atomic<bool> finished{false};
    int settled_at = -1;
    auto result = run_view(options(), [&](app::toolkit::Gui&, ViewState& s) {
        if (s.frame == 10)
            input = std::thread([&] {
                script();
                finished = true;
            });
        if (finished && settled_at < 0 && enough(s.inputs)) settled_at = s.frame;
        // A few frames more, so that anything sent after the expected events shows too.
        if (settled_at >= 0 && s.frame > settled_at + 10) {
            seen = s.inputs;
            s.done = true;
        }
    });
    if (input.joinable()) input.join();
    return result;
}

class WindowInput : public testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(in.ok());
    }
    Display display;
    Input in{display.name()};
};

TEST_F(WindowInput, CtrlDownSDownCtrlUpSUp) {
    const unsigned c = in.keycode_of(XK_Control_L), s = in.keycode_of(XK_s);
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(200, 200);
            in.key(c, true);
            in.key(s, true);
            in.key(c, false);
            in.key(s, false);
        },
        [](const auto& got) { return keys_in(got).size() >= 4; }, seen));
    const std::vector<ex::Key> want{{ctl, true}, {0x73, true}, {ctl, false}, {0x73, false}};
    EXPECT_EQ(keys_in(seen), want);
}

TEST_F(WindowInput, FocusLostWithKeysHeldReleasesThem) {
    const unsigned c = in.keycode_of(XK_Control_L), s = in.keycode_of(XK_s);
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(200, 200);
            in.key(c, true);
            in.key(s, true);
            in.focus_elsewhere();
            in.key(s, false);
            in.key(c, false);
        },
        [](const auto& got) { return keys_in(got).size() >= 4; }, seen));
    const std::vector<ex::Key> want{{ctl, true}, {0x73, true}, {0x73, false}, {ctl, false}};
    EXPECT_EQ(keys_in(seen), want);
}

TEST_F(WindowInput, WheelUpIsOneStepUp) {
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(300, 300);
            in.button(4, true);
            in.button(4, false);
        },
        [](const auto& got) {
            for (const auto& e : got)
                if (std::holds_alternative<ex::Wheel>(e)) return true;
            return false;
        },
        seen));
    std::vector<ex::Wheel> wheels;
    for (const auto& e : seen)
        if (const auto* w = std::get_if<ex::Wheel>(&e)) wheels.push_back(*w);
    EXPECT_EQ(wheels, std::vector<ex::Wheel>{ex::Wheel{-1}});
}

// A key let go a second after it went down (the hand's release comes late, as on a starved
// machine) is one press and one release: the display makes up no repeats of its own.
TEST_F(WindowInput, AKeyLetGoLateIsOnePress) {
    const unsigned y = in.keycode_of(XK_y);
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(200, 200);
            in.key(y, true);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            in.key(y, false);
        },
        [](const auto& got) {
            const auto keys = keys_in(got);
            return !keys.empty() && !keys.back().down;
        },
        seen));
    const std::vector<ex::Key> want{{0x79, true}, {0x79, false}};
    EXPECT_EQ(keys_in(seen), want);
}

// With a German layout the key at the US Y position is Z: Ctrl and that key send z, not y.
TEST_F(WindowInput, GermanLayoutCtrlAndPhysicalYSendsZ) {
    const unsigned c = in.keycode_of(XK_Control_L), y = in.keycode_of(XK_y);
    ASSERT_TRUE(set_layout(display.name(), "de"));
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(200, 200);
            in.key(c, true);
            in.key(y, true);
            in.key(y, false);
            in.key(c, false);
        },
        [](const auto& got) { return keys_in(got).size() >= 4; }, seen));
    const std::vector<ex::Key> want{{ctl, true}, {0x7A, true}, {0x7A, false}, {ctl, false}};
    EXPECT_EQ(keys_in(seen), want);
}

// AltGr is not Alt: with a Turkish layout AltGr+Q types "@" and no Alt_L reaches the host.
TEST_F(WindowInput, TurkishAltGrQSendsOnlyTheAt) {
    const unsigned altgr = in.keycode_of(XK_Alt_R), q = in.keycode_of(XK_q);
    ASSERT_TRUE(set_layout(display.name(), "tr"));
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(200, 200);
            in.key(altgr, true);
            in.key(q, true);
            in.key(q, false);
            in.key(altgr, false);
        },
        [](const auto& got) { return keys_in(got).size() >= 2; }, seen));
    const std::vector<ex::Key> want{{0x40, true}, {0x40, false}};
    EXPECT_EQ(keys_in(seen), want);
}

// Where the right Alt is an Alt (the US layout puts it in Mod1), it still holds Alt on the host.
TEST_F(WindowInput, UsLayoutRightAltIsAlt) {
    const unsigned alt_r = in.keycode_of(XK_Alt_R), x = in.keycode_of(XK_x);
    ASSERT_TRUE(set_layout(display.name(), "us"));
    std::vector<ex::InputEvent> seen;
    ASSERT_TRUE(drive(
        [&] {
            in.move(200, 200);
            in.key(alt_r, true);
            in.key(x, true);
            in.key(x, false);
            in.key(alt_r, false);
        },
        [](const auto& got) { return keys_in(got).size() >= 4; }, seen));
    constexpr std::uint32_t alt = app::keys::keysym_alt_l;
    const std::vector<ex::Key> want{{alt, true}, {0x78, true}, {0x78, false}, {alt, false}};
    EXPECT_EQ(keys_in(seen), want);
}

}  // namespace
}  // namespace view_window
