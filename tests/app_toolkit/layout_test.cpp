// Panels, cards, fonts and the smaller wrappers under the headless harness.
#include <gtest/gtest.h>

#include <string>

#include "app/theme/layout.hpp"
#include "app/theme/widgets.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

namespace theme = app::theme;
using app::toolkit::Gui;
using app::toolkit::Key;

// Draws the theme's panels, cards, fonts and widgets in a window-less ImGui session and compares
// the geometry and state they produce with numbers worked out by hand. Each test hands its harness
// a lambda that draws the interface and writes positions, sizes or click counts into captured
// locals, which are checked once the frame is over. The input helpers get the same lambda, so the
// frames they run show the same widgets. Panel calls depend on their order, as each one takes its
// strip from what the earlier ones left.
struct Rects {
    theme::Rect tabs, sidebar, main, foot, after_all;
};

// The top panel takes 52 of the 760 and the footer its strip at the bottom. Only then does the
// sidebar take 262 on the left, so it and the central panel lie between the two.
TEST(Panels, SplitTheWindowInDrawingOrder) {
    ui_harness::Harness h({1280, 760});
    Rects r;
    // Captured by reference, so changing it between frames changes the footer's content without a
    // new lambda.
    int lines = 1;
    auto draw = [&](Gui&) {
        theme::top_panel("tabs", {.exact = 52}, [&] { r.tabs = {ImGui::GetWindowPos(), ImGui::GetWindowSize()}; });
        theme::bottom_panel("foot", {.min = 20, .padding = ImVec2(0, 10)}, [&] {
            for (int i = 0; i < lines; ++i) theme::label(theme::rich("Satır"));
            r.foot = {ImGui::GetWindowPos(), ImGui::GetWindowSize()};
        });
        theme::left_panel("sidebar", {.exact = 262}, [&] { r.sidebar = {ImGui::GetWindowPos(), ImGui::GetWindowSize()}; });
        theme::central_panel("main", {}, [&] { r.main = {ImGui::GetWindowPos(), ImGui::GetWindowSize()}; });
        r.after_all = theme::remaining_rect();
    };
    // The first frame measures the footer's content and the second lays the footer out with that
    // height.
    h.frames(2, draw);
    // (min holds the position, max the size here.)
    EXPECT_EQ(r.tabs.min.y, 0);
    EXPECT_EQ(r.tabs.max.y, 52);
    EXPECT_EQ(r.tabs.max.x, 1280);
    EXPECT_EQ(r.sidebar.min.y, 52);
    EXPECT_EQ(r.sidebar.max.x, 262);
    EXPECT_EQ(r.main.min.x, 262);
    EXPECT_EQ(r.main.max.x, 1280 - 262);
    EXPECT_EQ(r.main.min.y + r.main.max.y, r.foot.min.y);
    // The central panel takes all that is left, so a panel added after it would have no width.
    EXPECT_EQ(r.after_all.width(), 0);
    // The footer's height follows its content of the previous frame: padding 10 + one line + 10.
    const float one = r.foot.max.y;
    EXPECT_NEAR(one, 10 + ImGui::GetTextLineHeight() + 10, 1.f);
    lines = 3;
    h.frame(draw);
    EXPECT_EQ(r.foot.max.y, one);  // this frame still uses the last one's height
    h.frame(draw);
    // Two more lines also bring two more gaps between items, hence strictly more than two line
    // heights.
    EXPECT_GT(r.foot.max.y, one + 2 * ImGui::GetTextLineHeight());
    lines = 0;
    // Two frames again, since the first still uses the height of the three lines.
    h.frames(2, draw);
    EXPECT_EQ(r.foot.max.y, 20);  // the minimum
}

TEST(Card, BoxFollowsItsContent) {
    ui_harness::Harness h({800, 600});
    theme::Rect box;
    ImVec2 first;
    int rows = 2;
    auto draw = [&](Gui&) {
        theme::central_panel("p", {.padding = ImVec2(20, 20)}, [&] {
            box = theme::card("c", [&] {
                first = ImGui::GetCursorScreenPos();
                for (int i = 0; i < rows; ++i) theme::label(theme::rich("Kart içeriği"));
            });
        });
    };
    // One frame is enough here: unlike the footer, a card has its final height in the frame that
    // draws it.
    h.frame(draw);
    EXPECT_EQ(box.min.x, 20);
    EXPECT_EQ(box.width(), 800 - 40);  // the full available width
    EXPECT_EQ(first.x, 20 + 24);       // inner margin
    EXPECT_EQ(first.y, 20 + 24);
    const float line = ImGui::GetTextLineHeight();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // Rows have one gap fewer than their count: two rows give 24 + 2 lines + 1 gap + 24, four rows
    // below give 3 gaps.
    EXPECT_NEAR(box.height(), 24 + line * 2 + spacing + 24, 1.f);
    rows = 4;
    h.frame(draw);
    EXPECT_NEAR(box.height(), 24 + line * 4 + spacing * 3 + 24, 1.f);  // no frame of delay
}

TEST(Fonts, ScopedFontSizesImGuisOwnWidgets) {
    ui_harness::Harness h;
    float inside = 0, bold_inside = 0, after = 0;
    ImFont* bold_font = nullptr;
    h.frame([&](Gui&) {
        theme::central_panel("p", {}, [&] {
            {
                theme::ScopedFont f(theme::Family::Proportional, 18);  // not baked: scaled from 20
                inside = ImGui::GetFontSize();
            }
            {
                theme::ScopedFont f(theme::Family::Bold, 24);
                bold_inside = ImGui::GetFontSize();
                bold_font = ImGui::GetFont();
            }
            // Both scoped fonts have ended by now, so this reads the size that was in force before
            // them.
            after = ImGui::GetFontSize();
        });
    });
    EXPECT_FLOAT_EQ(inside, 18);
    EXPECT_FLOAT_EQ(bold_inside, 24);
    EXPECT_EQ(bold_font, theme::font(theme::Family::Bold, 24).font);
    EXPECT_FLOAT_EQ(after, 15);
}

// The counters add up over all frames, so a value of 1 shows that the action was reported in a
// single frame and not repeated while the widget stayed on screen.
TEST(Wrappers, EnterSubmitsCheckboxTogglesLinkAndIconsClick) {
    ui_harness::Harness h;
    std::string code;
    bool remember = false;
    int submitted = 0, links = 0, chats = 0;
    auto draw = [&](Gui&) {
        theme::central_panel("p", {.padding = ImVec2(10, 10)}, [&] {
            if (theme::text_input("Kod", code).submitted) ++submitted;
            theme::checkbox("Beni hatırla", remember);
            if (theme::link("Parolamı unuttum")) ++links;
            if (theme::icon_button(theme::icon::chat, "Sohbet", false, 3)) ++chats;
            theme::avatar(40, "123456789", "123 456 789");
        });
    };
    h.frame(draw);
    ASSERT_TRUE(h.type_into("Kod", "482913", draw));
    h.press(Key::Enter, draw);
    EXPECT_EQ(code, "482913");
    EXPECT_EQ(submitted, 1);
    ASSERT_TRUE(h.click("Beni hatırla", draw));
    EXPECT_TRUE(remember);
    ASSERT_TRUE(h.click("Parolamı unuttum", draw));
    EXPECT_EQ(links, 1);
    ASSERT_TRUE(h.click("Sohbet", draw));
    EXPECT_EQ(chats, 1);
    const auto icon = h.find("Sohbet");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->max.x - icon->min.x, 34);
    EXPECT_EQ(icon->max.y - icon->min.y, 34);
    EXPECT_TRUE(h.find("123 456 789"));
}

TEST(Wrappers, DisabledButtonDoesNotClick) {
    ui_harness::Harness h;
    int clicks = 0;
    auto draw = [&](Gui&) {
        theme::central_panel("p", {}, [&] {
            if (theme::button("Gönder", {.enabled = false})) ++clicks;
        });
    };
    h.frame(draw);
    // The click itself succeeds, because the harness finds the button by its label; it is the
    // button that must not report it.
    ASSERT_TRUE(h.click("Gönder", draw));
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(h.find("Gönder")->enabled);
}

TEST(Wrappers, ButtonsKeepTheMinimumHeightAndFillWidths) {
    ui_harness::Harness h({600, 400});
    theme::Response a, b, c;
    h.frame([&](Gui&) {
        theme::central_panel("p", {.padding = ImVec2(10, 10)}, [&] {
            a = theme::accent_button("Bağlan");
            b = theme::disconnect_button();
            c = theme::button("Tam genişlik", {.width = -1});
        });
    });
    EXPECT_GE(a.max.y - a.min.y, 34);
    EXPECT_GE(b.max.y - b.min.y, 34);
    // A width of -1 fills the line: 600 less the padding of 10 on both sides is 580.
    EXPECT_EQ(c.max.x - c.min.x, 580);
    EXPECT_TRUE(h.find("Bağlantıyı kes"));
}

}  // namespace

namespace {

// Each harness is a new ImGui context whose frame numbers start again, often at the address of
// the one before: the layout of one must not leak into the next.
TEST(Panels, EveryContextStartsWithTheWholeWindow) {
    // The harness lives inside the loop body, so it is destroyed before the next one is built. A
    // remainder left over from the previous round, where the central panel took everything, would
    // show here as a size below 640 by 480.
    for (int round = 0; round < 3; ++round) {
        ui_harness::Harness h({640, 480});
        ImVec2 size;
        h.frame([&](Gui&) {
            app::theme::central_panel("main", {}, [&] { size = ImGui::GetWindowSize(); });
        });
        EXPECT_EQ(size.x, 640) << round;
        EXPECT_EQ(size.y, 480) << round;
    }
}

}  // namespace
