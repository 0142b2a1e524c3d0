// The chat panel's width: the whole remaining width when that is under 600 points, else 300.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/screens/session_window/chat_window.hpp"
#include "app/theme/layout.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

namespace theme = app::theme;

struct Seen {
    float panel_x = -1, panel_w = -1;
    float rest_w = -1;  // what the central panel drawn after it got
};

// One frame at `display` points wide: an optional sidebar of `sidebar` points, the chat panel,
// then a central panel.
Seen draw_at(float display, float sidebar) {
    ui_harness::Harness h(ImVec2(display, 600));
    app::ChatState chat;
    chat.open = true;
    Seen seen;
    auto draw = [&](app::toolkit::Gui& gui) {
        if (sidebar > 0) theme::left_panel("sidebar", {.exact = sidebar}, [] {});
        (void)app::session_ui::chat_panel(chat, gui, "viewer_chat");
        theme::central_panel("view", {}, [&] { seen.rest_w = ImGui::GetWindowSize().x; });
        if (ImGuiWindow* w = ImGui::FindWindowByName("viewer_chat##panel")) {
            seen.panel_x = w->Pos.x;
            seen.panel_w = w->Size.x;
        }
    };
    h.frames(2, draw);
    return seen;
}

TEST(ChatPanel, WholeWidthBelow600Else300) {
    struct Case {
        float display, sidebar;
        float width;
    };
    const Case cases[] = {
        {400, 0, 400},      // a narrow window: the chat is all of it
        {599, 0, 599},
        {600, 0, 300},      // from 600 on: a 300-point panel at the right
        {1280, 0, 300},
        {1280, 262, 300},
        {800, 262, 538},    // what is left beside the sidebar counts, not the window
        {862, 262, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "display " << c.display << " sidebar " << c.sidebar);
        const Seen s = draw_at(c.display, c.sidebar);
        EXPECT_FLOAT_EQ(s.panel_w, c.width);
        EXPECT_FLOAT_EQ(s.panel_x + s.panel_w, c.display) << "the panel sits at the right edge";
        const float rest = c.display - c.sidebar - c.width;
        if (rest >= 1) {
            EXPECT_FLOAT_EQ(s.rest_w, rest);
        }
    }
}

TEST(ChatPanel, ClosedDrawsNothing) {
    ui_harness::Harness h(ImVec2(1280, 600));
    app::ChatState chat;
    float rest = -1;
    h.frames(2, [&](app::toolkit::Gui& gui) {
        EXPECT_FALSE(app::session_ui::chat_panel(chat, gui, "viewer_chat"));
        theme::central_panel("view", {}, [&] { rest = ImGui::GetWindowSize().x; });
    });
    EXPECT_FLOAT_EQ(rest, 1280);
    ImGuiWindow* w = ImGui::FindWindowByName("viewer_chat##panel");
    EXPECT_TRUE(w == nullptr || !w->Active);
}

}  // namespace
