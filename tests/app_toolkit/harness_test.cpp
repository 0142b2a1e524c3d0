// The harness drives the themed widgets the way a user would: click by label, type, Escape, backdrop.
#include <gtest/gtest.h>

#include <string>

#include "app/theme/layout.hpp"
#include "app/theme/widgets.hpp"
#include "tests/ui_harness/harness.hpp"

namespace {

namespace theme = app::theme;
using app::toolkit::Gui;
using app::toolkit::Key;

// Lives outside the draw call, so what one frame changes is still there for the next; the counters
// would also show a click that was taken twice.
struct Form {
    std::string name;
    int connects = 0;
    int cancels = 0;
};

void draw_form(Form& f) {
    theme::central_panel("main", {.padding = ImVec2(24, 24)}, [&] {
        theme::text_input("Ad", f.name, {.hint = "Adınız"});
        // ImGui shows only what stands before ## and makes the id from the whole string, so the
        // button is found as "Bağlan" while its id stays "Bağlan##home".
        if (theme::button("Bağlan##home")) ++f.connects;
        if (theme::button("Vazgeç")) ++f.cancels;
    });
}

TEST(Harness, ClickByVisibleLabel) {
    ui_harness::Harness h;
    Form f;
    auto draw = [&](Gui&) { draw_form(f); };
    h.frame(draw);
    ASSERT_TRUE(h.find("Bağlan"));
    EXPECT_EQ(h.find("Bağlan")->id, "Bağlan##home");
    EXPECT_GE(h.find("Bağlan")->max.y - h.find("Bağlan")->min.y, 34.f);
    EXPECT_TRUE(h.click("Bağlan", draw));
    EXPECT_EQ(f.connects, 1);
    EXPECT_EQ(f.cancels, 0);
    // A label that no widget carries makes click return false instead of pressing something else.
    EXPECT_FALSE(h.click("Yok böyle bir düğme", draw));
}

TEST(Harness, TurkishTypingReachesTheField) {
    ui_harness::Harness h;
    Form f;
    auto draw = [&](Gui&) { draw_form(f); };
    h.frame(draw);
    ASSERT_TRUE(h.type_into("Ad", "Çağrı Işık ğüşöç", draw));
    EXPECT_EQ(f.name, "Çağrı Işık ğüşöç");
    // The events reach the Gui's list in order, one per character.
    ASSERT_EQ(h.gui().events().size(), 16u);
    // Characters are counted, not bytes: 5 + 1 + 4 + 1 + 5 = 16, and index 2 is the third letter
    // of the first word. Ç and ğ take two bytes each in UTF-8, so a split by bytes would fail
    // here.
    EXPECT_EQ(std::get<app::toolkit::TextEvent>(h.gui().events()[0]).text, "Ç");
    EXPECT_EQ(std::get<app::toolkit::TextEvent>(h.gui().events()[2]).text, "ğ");
}

TEST(Harness, PressingAKeyIsSeenOnceByImGui) {
    ui_harness::Harness h;
    int pressed = 0;
    auto draw = [&](Gui&) {
        theme::central_panel("main", {}, [&] {});
        // IsKeyPressed by default also reports the repeats of a held key, so a count of 1 rules
        // those out as well as a press seen in two frames.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) ++pressed;
    };
    h.frame(draw);
    h.press(Key::Escape, draw);
    EXPECT_EQ(pressed, 1);
}

struct Modals {
    bool first = true;
    bool second = false;
    int backdrop_clicks = 0;
    int first_escapes = 0;
    int second_escapes = 0;
    int page_clicks = 0;
    // Sticky: nothing sets it back to false, so the checks that expect false must come before the
    // press that sets it.
    bool later_code_saw_escape = false;
};

// Draws the page first, then the modals from bottom to top. The first modal asks for Escape before
// the second is drawn in that frame, yet the key has to go to the second while both are open.
void draw_modals(Modals& m) {
    theme::central_panel("page", {.padding = ImVec2(10, 10)}, [&] {
        if (theme::button("Sayfa düğmesi")) ++m.page_clicks;
    });
    if (m.first) {
        const auto r = theme::modal("first", {.width = 300}, [&] { theme::label(theme::rich("Birinci")); });
        if (r.escape) {
            ++m.first_escapes;
            // The modal has already been drawn in this frame; it is gone from the next one on.
            m.first = false;
        }
        if (r.backdrop_clicked) ++m.backdrop_clicks;
    }
    if (m.second) {
        const auto r = theme::modal("second", {.width = 200}, [&] { theme::label(theme::rich("İkinci")); });
        if (r.escape) {
            ++m.second_escapes;
            m.second = false;
        }
    }
    // Asked after both modals have had their turn, so it sees only an Escape that neither of them
    // consumed.
    if (theme::escape_pressed()) m.later_code_saw_escape = true;
}

TEST(Harness, BackdropTakesTheClickMeantForThePage) {
    ui_harness::Harness h;
    Modals m;
    auto draw = [&](Gui&) { draw_modals(m); };
    h.frames(2, draw);
    const auto page_button = h.find("Sayfa düğmesi");
    ASSERT_TRUE(page_button);
    // Clicks by position, 5 px in from the button's corner, because the point belongs to the page
    // button while the backdrop lies over it.
    h.click_at(ImVec2(page_button->min.x + 5, page_button->min.y + 5), draw);
    EXPECT_EQ(m.page_clicks, 0);
    EXPECT_EQ(m.backdrop_clicks, 1);
    // A click inside the frame is not a backdrop click.
    const auto inside = h.find("Birinci");
    ASSERT_TRUE(inside);
    h.click_at(inside->min, draw);
    // The count runs on from the click before, so 1 means that this click added nothing.
    EXPECT_EQ(m.backdrop_clicks, 1);
    // Without the modal the page gets its click.
    m.first = false;
    h.frames(2, draw);
    EXPECT_TRUE(h.click("Sayfa düğmesi", draw));
    EXPECT_EQ(m.page_clicks, 1);
}

TEST(Harness, EscapeReachesOnlyTheTopmostModal) {
    ui_harness::Harness h;
    Modals m;
    m.second = true;
    auto draw = [&](Gui&) { draw_modals(m); };
    h.frames(2, draw);
    h.press(Key::Escape, draw);
    EXPECT_EQ(m.second_escapes, 1);
    EXPECT_EQ(m.first_escapes, 0);
    EXPECT_TRUE(m.first);
    EXPECT_FALSE(m.later_code_saw_escape);  // consumed
    // The second modal closed itself during the press; this frame is drawn with the first one
    // alone, which makes it the topmost for the next Escape.
    h.frame(draw);
    h.press(Key::Escape, draw);
    EXPECT_EQ(m.first_escapes, 1);
    EXPECT_FALSE(m.later_code_saw_escape);
    // No modal left: Escape stays for whoever wants it.
    h.frame(draw);
    h.press(Key::Escape, draw);
    EXPECT_TRUE(m.later_code_saw_escape);
}

TEST(Harness, FakeGuiRecordsWhatTheScreenAsked) {
    ui_harness::Harness h;
    auto& gui = h.gui();
    std::vector<std::uint8_t> px(2 * 2 * 4, 200);
    auto tex = gui.load_texture("brand-logo", 2, 2, px, app::toolkit::TextureFilter::Linear);
    ASSERT_TRUE(tex);
    EXPECT_TRUE(gui.texture_by_name("brand-logo"));
    // 3 x 3 pixels of 4 bytes need 36 bytes and px holds 16, so the load is refused.
    EXPECT_FALSE(gui.load_texture("bad", 3, 3, px, app::toolkit::TextureFilter::Nearest));
    // An update may change the size: 1 x 2 x 4 = 8 bytes replace the 2 x 2 picture.
    EXPECT_TRUE(gui.update_texture(*tex, 1, 2, std::vector<std::uint8_t>(8, 1)));
    EXPECT_EQ(tex->width(), 1);
    // Taken before the move below, which leaves tex without its texture; the fake keeps the record
    // under this handle after the owner is destroyed, so the freed mark can still be read.
    const auto handle = tex->handle();
    { auto drop = std::move(*tex); }
    EXPECT_TRUE(gui.textures.at(handle).freed);
    gui.clipboard = "a\xff";
    // The byte FF can't occur in UTF-8, so it comes back as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(gui.clipboard_text(), "a\xEF\xBF\xBD");
    gui.command(app::toolkit::WindowCommand::Minimise);
    gui.request_repaint_after(std::chrono::milliseconds(250));
    auto rp = gui.repaint();
    (*rp)();
    // Only the call through the repaint handle counts here; the delayed request is recorded in
    // repaint_delays.
    EXPECT_EQ(gui.background_repaints(), 1);
    ASSERT_EQ(gui.commands.size(), 1u);
    ASSERT_EQ(gui.repaint_delays.size(), 1u);
}

}  // namespace
