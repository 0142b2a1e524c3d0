// A password typed by XTest, key by key with Shift where needed, into a themed field that takes
// the focus by itself: every character must reach the field. And, headless, the characters that
// arrive in the very frame in which a field becomes active (by a focus request or a click).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"
#include "app/toolkit/native.hpp"
#include "tests/app_toolkit/window_fixture.hpp"
#include "tests/ui_harness/harness.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using app::toolkit::Gui;
using app::toolkit::WindowCommand;

void type_like_the_driver(const std::string& display, const std::string& text) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const char ch : text) {
        const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(ch));
        const KeyCode code = XKeysymToKeycode(d, sym);
        const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(40ms);
    }
    XCloseDisplay(d);
}

class Typing : public ::testing::TestWithParam<bool> {};

TEST_P(Typing, EveryCharacterOfATypedPasswordReachesTheField) {
    const bool modal = GetParam();
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    const std::string password = "aB33cDDeFf";
    std::string field;
    std::future<void> typing;
    int stage = 0;
    auto done_at = std::chrono::steady_clock::time_point::max();
    app::toolkit::WindowOptions o;
    o.title = o.app_name = "TavruneTypingTest";
    o.width = 800;
    o.height = 500;
    auto draw = [&](Gui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 500));
        ImGui::Begin("typing", nullptr, ImGuiWindowFlags_NoDecoration);
        if (modal) {
            if (!ImGui::IsPopupOpen("dialog")) ImGui::OpenPopup("dialog");
            ImGui::SetNextWindowSize(ImVec2(400, 200));
            if (ImGui::BeginPopupModal("dialog", nullptr, ImGuiWindowFlags_NoDecoration)) {
                const bool focus = ImGui::GetActiveID() == 0;
                app::theme::text_input("pw", field, {.password = true, .focus = focus});
                ImGui::EndPopup();
            }
        } else {
            const bool focus = ImGui::GetActiveID() == 0;
            app::theme::text_input("pw", field, {.password = true, .focus = focus});
        }
        ImGui::End();
    };
    ASSERT_TRUE(window_test::run_script(
        o,
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                if (gui.focused() && ImGui::GetActiveID() != 0) {
                    typing = std::async(std::launch::async, [&, name = display.name()] { type_like_the_driver(name, password); });
                    ++stage;
                }
                return true;
            }
            if (done_at == std::chrono::steady_clock::time_point::max() && typing.wait_for(0s) == std::future_status::ready)
                done_at = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - done_at < 500ms;
        },
        draw));
    EXPECT_EQ(field, password);
}

// In a plain window and in a modal dialog, as the partner password is asked.
INSTANTIATE_TEST_SUITE_P(Windows, Typing, ::testing::Values(false, true));

// A key pressed and released between two frames (a quick Enter in a busy window) still counts as
// pressed in one frame, as ImGui sees keys only as down or up when a frame starts.
TEST(QuickKey, PressedAndReleasedBetweenTwoFramesItCountsAsPressed) {
    window_test::TestDisplay display(true);
    ASSERT_TRUE(display.ok());
    int stage = 0;
    int pressed_frames = 0;
    auto sent_at = std::chrono::steady_clock::time_point::max();
    app::toolkit::WindowOptions o;
    o.title = o.app_name = "TavruneQuickKeyTest";
    o.width = 400;
    o.height = 300;
    ASSERT_TRUE(window_test::run_script(
        o,
        [&](Gui& gui) {
            if (stage == 0) {
                gui.command(WindowCommand::FrontAndFocus);
                if (!gui.focused()) return true;
                ::Display* d = XOpenDisplay(display.name().c_str());
                if (d == nullptr) return false;
                const KeyCode enter = XKeysymToKeycode(d, XK_Return);
                XTestFakeKeyEvent(d, enter, True, CurrentTime);
                XTestFakeKeyEvent(d, enter, False, CurrentTime);
                XSync(d, False);
                XCloseDisplay(d);
                sent_at = std::chrono::steady_clock::now();
                ++stage;
                return true;
            }
            return std::chrono::steady_clock::now() - sent_at < 700ms;
        },
        [&](Gui&) {
            if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) ++pressed_frames;
        }));
    EXPECT_EQ(pressed_frames, 1);
}

// A window drawn on demand draws its next frame when a key comes: the first key of a password
// then lands in the frame in which the dialog's focus request (or the click) activates the field.
enum class Activation { FocusRequest, Click };

class FirstKey : public ::testing::TestWithParam<Activation> {};

TEST_P(FirstKey, CharactersTypedInTheActivationFrameReachTheField) {
    ui_harness::Harness h(ImVec2(800, 500));
    std::string field;
    const bool by_request = GetParam() == Activation::FocusRequest;
    const ui_harness::Draw draw = [&](Gui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 500));
        ImGui::Begin("typing", nullptr, ImGuiWindowFlags_NoDecoration);
        const bool focus = by_request && ImGui::GetActiveID() == 0;
        app::theme::text_input("pw", field, {.password = true, .focus = focus});
        ImGui::End();
    };
    h.frame(draw);  // lays out and, by request, asks for the focus
    ASSERT_EQ(ImGui::GetActiveID(), 0u);
    const auto at = h.find("pw");
    ASSERT_TRUE(at);
    if (!by_request) {
        h.move_mouse(ImVec2((at->min.x + at->max.x) / 2, (at->min.y + at->max.y) / 2));
        h.frame(draw);
        h.mouse_button(app::toolkit::PointerButton::Primary, true);
    }
    h.text("Q5");
    h.frame(draw);
    EXPECT_NE(ImGui::GetActiveID(), 0u) << "the field did not become active";
    if (!by_request) h.mouse_button(app::toolkit::PointerButton::Primary, false);
    h.text("b");
    h.frame(draw);
    h.frame(draw);
    EXPECT_EQ(field, "Q5b");
    h.frames(3, draw);
    EXPECT_EQ(field, "Q5b") << "held characters were given twice";
}

INSTANTIATE_TEST_SUITE_P(Activations, FirstKey, ::testing::Values(Activation::FocusRequest, Activation::Click),
                         [](const auto& info) { return info.param == Activation::Click ? "Click" : "FocusRequest"; });

}  // namespace

namespace {

// A dialog that opens on a field with text kept from before (the sign-in window's e-mail) gives the
// field the focus with that text selected: what is typed replaces it, wherever the caret was left.
TEST(FocusByDialog, KeptTextIsSelectedSoTypingReplacesIt) {
    ui_harness::Harness h(ImVec2(800, 500));
    std::string email = "eski@example.com";
    bool open = false, focus = false;
    const ui_harness::Draw draw = [&](Gui&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 500));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        if (app::theme::button("Giriş yap").clicked) open = focus = true;
        ImGui::End();
        if (!open) return;
        ImGui::Begin("dialog", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
        const auto r = app::theme::text_input("email", email, {.width = 300, .focus = focus && ImGui::GetActiveID() == 0});
        if (r.active) focus = false;
        if (app::theme::button("Kapat").clicked) open = false;
        ImGui::End();
    };
    h.frames(2, draw);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(h.click("Giriş yap", draw));
        h.frames(4, draw);
        ASSERT_NE(ImGui::GetActiveID(), 0u) << "the dialog's field did not take the focus";
        h.type(round == 0 ? "yeni@example.com" : "son@example.com", draw);
        h.frames(2, draw);
        EXPECT_EQ(email, round == 0 ? "yeni@example.com" : "son@example.com") << "round " << round;
        // The caret left in the middle of the text changes nothing the next time.
        for (int i = 0; i < 5; ++i) h.press(app::toolkit::Key::ArrowLeft, draw);
        ASSERT_TRUE(h.click("Kapat", draw));
        h.frames(2, draw);
    }
}

}  // namespace
