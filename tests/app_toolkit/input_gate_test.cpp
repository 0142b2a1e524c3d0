// When the keyboard waits for the next frame: from a button's release through the frames in which
// a field asks for the focus it does not have yet, never longer than the limit in a row.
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
        GateCase{"enter_sends_a_form", false, {{false, true, true}, {false, true, true}, {false, false, false}}},
        // A request that never lands: four frames, then the keyboard stays open until it ends.
        GateCase{"request_that_never_lands",
                 false,
                 {{false, true, true},
                  {false, true, true},
                  {false, true, true},
                  {false, true, true},
                  {false, true, false},
                  {false, true, false},
                  {false, false, false},
                  {false, true, true}}},
        GateCase{"release_after_the_limit_does_not_hold",
                 false,
                 {{false, true, true}, {false, true, true}, {false, true, true}, {false, true, true}, {false, true, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GateLimit, AReleaseWhileExhaustedLeavesTheKeyboardOpen) {
    InputGate gate;
    for (int i = 0; i <= InputGate::kMaxHeldFrames; ++i) gate.frame_drawn(false, true);
    EXPECT_FALSE(gate.holding());
    gate.button_released();
    EXPECT_FALSE(gate.holding());
    gate.frame_drawn(false, false);
    gate.button_released();
    EXPECT_TRUE(gate.holding());
}

}  // namespace
