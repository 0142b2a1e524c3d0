// When the keyboard waits for the next frame: from a button's release through the frames in which
// a field asks for the focus it does not have yet, never longer than the limit in a row. And which
// key releases wait for the frame that sees their press.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/toolkit/input_gate.hpp"

namespace {

using app::toolkit::InputGate;

struct Frame {
    bool click_ended = false;
    bool focus_moving = false;
    bool holding_after = false;
};

struct GateCase {
    const char* name;
    bool released_before = false;  // a button let go before the first frame
    std::vector<Frame> frames;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gate : public testing::TestWithParam<GateCase> {};

TEST_P(Gate, HoldsTheKeyboardFrameByFrame) {
    const GateCase& c = GetParam();
    InputGate gate;
    EXPECT_FALSE(gate.holding());
    if (c.released_before) {
        gate.button_released();
        EXPECT_TRUE(gate.holding()) << "keys right after the release wait";
    }
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        gate.frame_drawn(c.frames[i].click_ended, c.frames[i].focus_moving);
        EXPECT_EQ(gate.holding(), c.frames[i].holding_after) << "after frame " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Gate,
    testing::Values(
        GateCase{"nothing_happens", false, {{false, false, false}, {false, false, false}}},
        // The click's release frame, the dialog's first frame asking for the focus, the frame in
        // which the focus lands: the keys reach it after that.
        GateCase{"click_opens_a_dialog", true, {{true, false, true}, {false, true, true}, {false, false, false}}},
        // Press and release in one go: the program sees the release a frame later.
        GateCase{"quick_click_seen_a_frame_later",
                 true,
                 {{false, false, true}, {true, false, true}, {false, true, true}, {false, false, false}}},
        GateCase{"enter_sends_a_form", false, {{false, true, true}, {false, true, true}, {false, false, false}}},
        // A request that never lands: six frames, then the keyboard stays open until it ends.
        GateCase{"request_that_never_lands",
                 false,
                 {{false, true, true},
                  {false, true, true},
                  {false, true, true},
                  {false, true, true},
                  {false, true, true},
                  {false, true, true},
                  {false, true, false},
                  {false, true, false},
                  {false, false, false},
                  {false, true, true}}},
        // A release the program never sees (its press was outside the window) holds no longer.
        GateCase{"release_never_seen",
                 true,
                 {{false, false, true},
                  {false, false, true},
                  {false, false, true},
                  {false, false, true},
                  {false, false, true},
                  {false, false, true},
                  {false, false, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Tab typed together with the next letters: they wait through the frame that sees Tab and the one
// in which the focus moves.
TEST(GateFocusKey, TabHoldsTheNextKeysForTwoFrames) {
    InputGate gate;
    gate.focus_key_pressed();
    EXPECT_TRUE(gate.holding());
    gate.frame_drawn(false, false);
    EXPECT_TRUE(gate.holding()) << "the frame that saw Tab";
    gate.frame_drawn(false, false);
    EXPECT_TRUE(gate.holding()) << "the frame in which the focus moves";
    gate.frame_drawn(false, false);
    EXPECT_FALSE(gate.holding());
}

// Ctrl+V let go at once with Tab right after it: Tab waits until Ctrl's held release is given, or
// it would be Ctrl+Tab.
TEST(GateModifier, KeysAfterAHeldModifierReleaseWaitAFrame) {
    InputGate gate;
    gate.modifier_release_held();
    EXPECT_TRUE(gate.holding());
    gate.frame_drawn(false, false);
    EXPECT_TRUE(gate.holding()) << "the frame that sees the chord; its releases come after it";
    gate.frame_drawn(false, false);
    EXPECT_FALSE(gate.holding());
}

TEST(GateLimit, AReleaseWhileExhaustedLeavesTheKeyboardOpen) {
    InputGate gate;
    for (int i = 0; i <= InputGate::kMaxHeldFrames; ++i) gate.frame_drawn(false, true);
    EXPECT_FALSE(gate.holding());
    gate.button_released();
    EXPECT_FALSE(gate.holding());
    gate.frame_drawn(false, false);
    EXPECT_FALSE(gate.holding());
    gate.frame_drawn(false, false);
    gate.button_released();
    EXPECT_TRUE(gate.holding()) << "a frame without a reason opens the gate for the next click";
}

}  // namespace

// Which releases wait for the frame that sees their press.
#include <GLFW/glfw3.h>

#include "app/toolkit/keys.hpp"

namespace {

using app::toolkit::FreshPress;

struct ReleaseCase {
    const char* name;
    int released;
    std::vector<FreshPress> fresh;
    bool held;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class Releases : public testing::TestWithParam<ReleaseCase> {};

TEST_P(Releases, WaitForTheirPressToBeSeen) {
    const ReleaseCase& c = GetParam();
    EXPECT_EQ(app::toolkit::hold_release(c.released, c.fresh), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Releases,
    testing::Values(
        ReleaseCase{"quick_enter", GLFW_KEY_ENTER, {{GLFW_KEY_ENTER, 0}}, true},
        ReleaseCase{"seen_key", GLFW_KEY_A, {}, false},
        ReleaseCase{"other_key_fresh", GLFW_KEY_A, {{GLFW_KEY_B, 0}}, false},
        // Ctrl, V and both let go before a frame: Ctrl stays down for the frame that sees V.
        ReleaseCase{"ctrl_under_fresh_v", GLFW_KEY_LEFT_CONTROL, {{GLFW_KEY_LEFT_CONTROL, 0}, {GLFW_KEY_V, GLFW_MOD_CONTROL}}, true},
        ReleaseCase{"right_ctrl_under_fresh_v", GLFW_KEY_RIGHT_CONTROL, {{GLFW_KEY_V, GLFW_MOD_CONTROL}}, true},
        ReleaseCase{"shift_under_fresh_insert", GLFW_KEY_LEFT_SHIFT, {{GLFW_KEY_INSERT, GLFW_MOD_SHIFT}}, true},
        // A quick Ctrl alone, then a letter typed without it: no shortcut.
        ReleaseCase{"ctrl_alone", GLFW_KEY_LEFT_CONTROL, {{GLFW_KEY_LEFT_CONTROL, 0}}, false},
        ReleaseCase{"ctrl_before_a_plain_letter", GLFW_KEY_LEFT_CONTROL, {{GLFW_KEY_A, 0}}, false},
        ReleaseCase{"ctrl_under_shift_only", GLFW_KEY_LEFT_CONTROL, {{GLFW_KEY_LEFT_SHIFT, GLFW_MOD_CONTROL}}, false},
        ReleaseCase{"alt_under_a_ctrl_chord", GLFW_KEY_LEFT_ALT, {{GLFW_KEY_V, GLFW_MOD_CONTROL}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
