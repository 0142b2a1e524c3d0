// The window's input as frames take it: every event in the order it came, each frame's run read by
// ImGui as it happened, and nothing after a click, Tab, Enter or Escape before the interface has
// settled. No window: the events are what GLFW reports, the frames are calls.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/toolkit/input_queue.hpp"

namespace {

using namespace app::toolkit;

RawEvent press(int key, int mods = 0) { return raw::Key{key, 0, GLFW_PRESS, mods, {}}; }
RawEvent release(int key, int mods = 0) { return raw::Key{key, 0, GLFW_RELEASE, mods, {}}; }
RawEvent repeat(int key) { return raw::Key{key, 0, GLFW_REPEAT, 0, {}}; }
RawEvent ch(char32_t c) { return raw::Char{static_cast<unsigned>(c)}; }
RawEvent button(bool down, float x = 10, float y = 10) {
    return raw::Button{GLFW_MOUSE_BUTTON_LEFT, down ? GLFW_PRESS : GLFW_RELEASE, 0, ImVec2(x, y)};
}
RawEvent move(float x, float y) { return raw::Move{ImVec2(x, y)}; }
RawEvent wheel() { return raw::Scroll{0, 1, {}}; }
RawEvent focus(bool in) { return raw::Focus{in}; }

// A key typed as hands type it: press, its character, release.
std::vector<RawEvent> typed(int key, char32_t c) { return {press(key), ch(c), release(key)}; }

constexpr int kShift = GLFW_KEY_LEFT_SHIFT, kCtrl = GLFW_KEY_LEFT_CONTROL, kAltGr = GLFW_KEY_RIGHT_ALT;

// What the frame's event list gets of a run.
std::vector<RawEvent> app_part(const std::vector<GivenEvent>& run) {
    std::vector<RawEvent> out;
    for (const auto& g : run)
        if (g.app) out.push_back(g.event);
    return out;
}

// Frames are drawn until the queue is empty; a settling wait ends after two frames alike. Each
// frame declares `remote` as the remote screen that clicks may reach freely.
std::vector<std::vector<std::string>> runs_of(const std::vector<RawEvent>& events,
                                              std::optional<Area> remote = std::nullopt) {
    InputQueue q;
    q.frame_drawn(FrameFocus{7}, remote);
    for (const auto& e : events) q.push(e);
    std::vector<std::vector<std::string>> runs;
    for (int frame = 0; frame < 1000 && q.wants_frame(); ++frame) {
        std::vector<std::string> run;
        for (const auto& g : q.take_frame())
            if (g.app) run.push_back(describe(g.event));
        if (!run.empty()) runs.push_back(std::move(run));
        q.frame_drawn(FrameFocus{7}, remote);
    }
    return runs;
}

struct Case {
    const char* name;
    std::vector<RawEvent> events;
    std::vector<std::size_t> run_sizes;  // how many events each frame takes, in order
    std::optional<Area> remote = std::nullopt;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<RawEvent> cat(std::initializer_list<std::vector<RawEvent>> parts) {
    std::vector<RawEvent> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Runs : public testing::TestWithParam<Case> {};

TEST_P(Runs, EachFrameTakesWhatImGuiReadsAsItHappened) {
    const Case& c = GetParam();
    const auto runs = runs_of(c.events, c.remote);
    std::vector<std::size_t> sizes;
    std::vector<std::string> all;
    for (const auto& r : runs) {
        sizes.push_back(r.size());
        all.insert(all.end(), r.begin(), r.end());
    }
    std::string seen;
    for (const auto& r : runs) {
        seen += "[";
        for (const auto& e : r) seen += e + "; ";
        seen += "] ";
    }
    EXPECT_EQ(sizes, c.run_sizes) << seen;
    // Nothing lost, doubled or moved.
    std::vector<std::string> sent;
    for (const auto& e : c.events) sent.push_back(describe(e));
    EXPECT_EQ(all, sent);
}

INSTANTIATE_TEST_SUITE_P(
    Typing, Runs,
    testing::Values(
        // Capitals, AltGr and Turkish letters cost no frame: Shift and AltGr may come and go in one.
        Case{"mixed_case_altgr_and_turkish_letters_in_one_frame",
             cat({{press(kShift)}, typed(GLFW_KEY_A, 'A'), {release(kShift)}, typed(GLFW_KEY_B, 'b'),
                  {press(kAltGr)}, typed(GLFW_KEY_Q, '@'), {release(kAltGr)}, typed(GLFW_KEY_SEMICOLON, U'ş'),
                  {press(kShift)}, typed(GLFW_KEY_I, U'İ'), {release(kShift)}}),
             {21}},
        // Ctrl+V let go at once: ImGui must see V down with Ctrl.
        Case{"quick_ctrl_v", {press(kCtrl), press(GLFW_KEY_V, GLFW_MOD_CONTROL), release(GLFW_KEY_V), release(kCtrl)}, {2, 2}},
        // Characters go before keys in an ImGui frame: what follows a Backspace waits for the next.
        Case{"backspace_between_characters",
             cat({typed(GLFW_KEY_A, 'a'), typed(GLFW_KEY_B, 'b'), {press(GLFW_KEY_BACKSPACE), release(GLFW_KEY_BACKSPACE)},
                  typed(GLFW_KEY_C, 'c')}),
             {7, 4}},
        Case{"two_arrows_are_two_frames",
             {press(GLFW_KEY_LEFT), release(GLFW_KEY_LEFT), press(GLFW_KEY_LEFT), release(GLFW_KEY_LEFT)},
             {1, 1, 1, 1}},
        Case{"repeats_go_with_their_key", {press(GLFW_KEY_BACKSPACE), repeat(GLFW_KEY_BACKSPACE), repeat(GLFW_KEY_BACKSPACE), release(GLFW_KEY_BACKSPACE)}, {3, 1}},
        // A character typed before Ctrl went down is not taken as typed under it.
        Case{"characters_then_ctrl", cat({typed(GLFW_KEY_A, 'a'), {press(kCtrl), press(GLFW_KEY_C, GLFW_MOD_CONTROL)}}), {3, 2}},
        // Shift+Tab: the modifier before the key belongs to its frame; the one after does not.
        Case{"shift_tab", {press(kShift), press(GLFW_KEY_TAB, GLFW_MOD_SHIFT), release(GLFW_KEY_TAB), release(kShift)}, {2, 2}},
        Case{"tab_after_shift_let_go",
             {press(GLFW_KEY_TAB), press(kShift), release(kShift), release(GLFW_KEY_TAB)},
             {1, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Pointer, Runs,
    testing::Values(
        // Read where it happened: the motion before a press goes with it, the motion after waits.
        Case{"click_then_typing", cat({{move(5, 5), button(true), move(6, 6), button(false)}, typed(GLFW_KEY_T, 't')}),
             {2, 2, 3}},
        // A Shift right after a click stays between that click and the next.
        Case{"shift_between_two_clicks", {button(true), button(false), press(kShift), button(true), button(false), release(kShift)},
             {1, 1, 2, 1, 1}},
        Case{"wheel_then_motion", {wheel(), wheel(), move(3, 3), wheel()}, {2, 2}},
        // Characters before a click go to the field they were typed into, in a frame of their own.
        Case{"typing_then_click", cat({typed(GLFW_KEY_A, 'a'), {button(true), button(false)}}), {3, 1, 1}},
        // ImGui drops a frame's keys when the window loses the focus: the change has its own frame.
        Case{"focus_lost_between_keys", cat({typed(GLFW_KEY_A, 'a'), {focus(false), focus(true)}, typed(GLFW_KEY_B, 'b')}),
             {3, 1, 1, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// The session's picture, declared by every frame as a remote screen that clicks reach freely.
const Area kPicture{ImVec2(0, 0), ImVec2(100, 100)};

std::vector<RawEvent> click_at(float x, float y) { return {button(true, x, y), button(false, x, y)}; }

INSTANTIATE_TEST_SUITE_P(
    RemoteScreen, Runs,
    testing::Values(
        // Nothing of ours moves: the double click, and the keys around it, go in one frame.
        Case{"double_click", cat({{move(5, 5)}, click_at(5, 5), click_at(5, 5)}), {5}, kPicture},
        Case{"typing_double_click_typing",
             cat({typed(GLFW_KEY_A, 'a'), click_at(5, 5), click_at(5, 5), typed(GLFW_KEY_B, 'b')}), {10}, kPicture},
        Case{"drag", {button(true, 5, 5), move(20, 20), move(40, 40), move(60, 60), button(false, 60, 60)}, {5}, kPicture},
        Case{"double_click_then_another", cat({click_at(5, 5), click_at(5, 5), {move(50, 50)}, click_at(50, 50), click_at(50, 50)}),
             {9}, kPicture},
        // The pointer stays on the picture in a run with its clicks: leaving it starts the next run.
        Case{"drag_out_of_the_picture",
             {button(true, 5, 5), move(50, 50), move(150, 50), button(false, 150, 50)}, {2, 2}, kPicture},
        Case{"double_click_then_leaving", cat({click_at(5, 5), click_at(5, 5), {raw::Enter{false}}}), {4, 1}, kPicture},
        // Clicks elsewhere keep the settling rule, and so does the picture when no frame declared it.
        Case{"double_click_beside_the_picture", cat({{move(150, 5)}, click_at(150, 5), click_at(150, 5)}), {2, 1, 1, 1},
             kPicture},
        Case{"double_click_undeclared", cat({{move(5, 5)}, click_at(5, 5), click_at(5, 5)}), {2, 1, 1, 1}},
        // A click on the picture after a click elsewhere waits for that one to settle, then goes whole.
        Case{"click_beside_then_double_click", cat({click_at(150, 5), click_at(5, 5), click_at(5, 5)}), {1, 1, 4}, kPicture},
        // Keys ImGui reads as keys keep their frames; the wheel is read where the run leaves the pointer.
        Case{"arrow_then_click", cat({{press(GLFW_KEY_LEFT), release(GLFW_KEY_LEFT)}, click_at(5, 5)}), {1, 3}, kPicture},
        Case{"wheel_then_click", cat({{wheel()}, click_at(5, 5)}), {1, 2}, kPicture}),
    [](const auto& info) { return std::string(info.param.name); });

// After a click's release, Tab, Enter or Escape the next events wait: through the frame that
// took it, and then until a frame leaves the interface as the one before it did.
TEST(Settling, EventsAfterAClickWaitUntilTwoFramesInARowAreAlike) {
    InputQueue q;
    q.push(button(true));
    q.push(button(false));
    for (const auto& e : typed(GLFW_KEY_E, 'e')) q.push(e);
    EXPECT_EQ(app_part(q.take_frame()).size(), 1u);
    q.frame_drawn(FrameFocus{1});
    EXPECT_EQ(app_part(q.take_frame()).size(), 1u);  // the release
    EXPECT_TRUE(q.settling());
    q.frame_drawn(FrameFocus{1});  // the click's frame: its dialog shows only in the next one
    // The dialog appears, is laid out, then its field takes the focus.
    for (const std::uint64_t s : {2, 3, 4}) {
        EXPECT_TRUE(app_part(q.take_frame()).empty()) << "before frame " << s;
        q.frame_drawn(FrameFocus{s});
    }
    EXPECT_TRUE(app_part(q.take_frame()).empty());
    q.frame_drawn(FrameFocus{4});
    EXPECT_FALSE(q.settling());
    EXPECT_EQ(app_part(q.take_frame()).size(), 3u) << "the typed key after the focus came";
}

// Events that come while the interface settles wait behind those that came before them.
TEST(Settling, WhatComesMeanwhileKeepsItsPlace) {
    InputQueue q;
    q.push(press(GLFW_KEY_ENTER));
    EXPECT_EQ(app_part(q.take_frame()).size(), 1u);
    q.frame_drawn(FrameFocus{1});
    q.push(release(GLFW_KEY_ENTER));
    q.push(ch('x'));
    EXPECT_TRUE(app_part(q.take_frame()).empty());
    q.frame_drawn(FrameFocus{1});
    q.push(ch('y'));
    const auto run = app_part(q.take_frame());
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(describe(run[0]), describe(release(GLFW_KEY_ENTER)));
    EXPECT_EQ(describe(run[1]), describe(ch('x')));
    EXPECT_EQ(describe(run[2]), describe(ch('y')));
}

// A focus request that cannot land leaves every frame alike: the wait ends, nothing is counted.
TEST(Settling, AFrameThatChangesNothingEndsTheWait) {
    InputQueue q;
    q.push(press(GLFW_KEY_TAB));
    q.push(ch('z'));
    EXPECT_EQ(app_part(q.take_frame()).size(), 1u);
    q.frame_drawn(FrameFocus{9});
    EXPECT_TRUE(app_part(q.take_frame()).empty());
    q.frame_drawn(FrameFocus{9});
    EXPECT_EQ(app_part(q.take_frame()).size(), 1u);
}

// A key ImGui has seen down is let go in ImGui at the next frame when its release is already
// waiting, even behind other events or a settling wait: else ImGui repeats it by itself (a Tab held
// through the wait moves the focus on by a field and back). The frame's list gets it in its place.
TEST(EarlyRelease, AKeyLetGoIsLetGoInImGuiWhileItsReleaseWaits) {
    InputQueue q;
    q.push(press(GLFW_KEY_TAB));
    q.push(ch('x'));
    q.push(release(GLFW_KEY_TAB));
    EXPECT_EQ(app_part(q.take_frame()).size(), 1u);
    q.frame_drawn(FrameFocus{1});
    const auto during = q.take_frame();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].imgui);
    EXPECT_FALSE(during[0].app);
    EXPECT_EQ(describe(during[0].event), describe(release(GLFW_KEY_TAB)));
    q.frame_drawn(FrameFocus{1});
    const auto after = q.take_frame();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(describe(after[1].event), describe(release(GLFW_KEY_TAB)));
    EXPECT_FALSE(after[1].imgui) << "let go twice in ImGui";
    EXPECT_TRUE(after[1].app);
    // Modifiers are not let go early: the waiting events are read under them.
    q.push(press(kCtrl));
    q.push(press(GLFW_KEY_TAB, GLFW_MOD_CONTROL));
    q.push(release(kCtrl));
    q.frame_drawn(FrameFocus{1});
    EXPECT_EQ(q.take_frame().size(), 2u);
    q.frame_drawn(FrameFocus{1});
    EXPECT_TRUE(q.take_frame().empty()) << "Ctrl let go while the focus moves";
}

// The pointer and buttons ImGui reads are those of the events given, not the window system's now.
TEST(Given, PointerAndButtonsFollowTheEventsTaken) {
    InputQueue q;
    q.start(GivenState{ImVec2(1, 1), true, true, {}});
    q.push(move(40, 50));
    q.push(button(true, 40, 50));
    q.push(move(300, 300));
    (void)q.take_frame();
    EXPECT_EQ(q.given().pointer.x, 40);
    EXPECT_TRUE(q.given().buttons[0]);
    q.frame_drawn(FrameFocus{1});
    (void)q.take_frame();
    EXPECT_EQ(q.given().pointer.x, 300);
    EXPECT_TRUE(q.given().buttons[0]) << "still held while it moves";
}

}  // namespace
