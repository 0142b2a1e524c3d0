// A password typed by XTest, key by key with Shift where needed, into a themed field that takes
// the focus by itself: every character must reach the field.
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

}  // namespace
