// The text fields' inner margins as each screen asks for them: the field's height is its font
// size plus the top and bottom margins, and its hint starts the left margin in from its edge.
#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/screen_set.hpp"
#include "app/theme/theme.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

struct FieldCase {
    const char* name;
    std::function<void(app::App&)> setup;
    std::string id;     // the field's recorded label
    std::string hint;   // its text: the grey hint while empty, else what it holds
    float font_size;
    ImVec2 margins;     // left and right, top and bottom
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class Fields : public pump_test::AppFixture, public testing::WithParamInterface<FieldCase> {};

// Where `glyph` is first drawn inside [min, max]: the leftmost corner that samples its top-left
// texel, less its bearing, i.e. where the text starts.
float text_left(ImVec2 min, ImVec2 max, const app::theme::FontRef& f, const ImFontGlyph& glyph) {
    float left = std::numeric_limits<float>::max();
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            if (v.uv.x != glyph.U0 || v.uv.y != glyph.V0) continue;
            if (v.pos.x < min.x || v.pos.x > max.x || v.pos.y < min.y || v.pos.y > max.y) continue;
            left = std::min(left, v.pos.x);
        }
    }
    return left - glyph.X0 * f.size / f.font->FontSize;
}

// The field's left margin: where its text starts, from its left edge.
float left_margin(const app::theme::ItemRecord& item, float font_size, char first) {
    const app::theme::FontRef f = app::theme::font(app::theme::Family::Proportional, font_size);
    const ImFontGlyph* glyph = f.font->FindGlyph(static_cast<ImWchar>(first));
    if (glyph == nullptr) return -1;
    return text_left(item.min, item.max, f, *glyph) - item.min.x;
}

TEST_P(Fields, TakeTheirScreensMargins) {
    const FieldCase& c = GetParam();
    c.setup(*app);
    frames(4);
    const auto item = by_id(c.id);
    ASSERT_TRUE(item) << c.id << " not drawn";
    EXPECT_NEAR(item->max.y - item->min.y, c.font_size + 2 * c.margins.y, 0.5f) << "height of " << c.id;
    // Within a point: the field's place may fall between pixels.
    EXPECT_NEAR(left_margin(*item, c.font_size, c.hint.front()), c.margins.x, 1.f) << "left margin of " << c.id;
}

void signed_in(app::App& a) { a.account_ui.me = core::account::Me{"u1", "tek@ornek.com", true, std::nullopt}; }

INSTANTIATE_TEST_SUITE_P(
    Screens, Fields,
    testing::Values(
        FieldCase{"connect_id", [](app::App&) {}, "connect-id", "000 000 000", 24, ImVec2(16, 12)},
        FieldCase{"partner_password",
                  [](app::App& a) {
                      a.connect_id = "123 456 789";
                      a.partner_dialog_open = true;
                  },
                  "partner-password", "Karşı tarafın parolası", 20, ImVec2(14, 10)},
        FieldCase{"sign_in_email",
                  [](app::App& a) {
                      a.account_ui.login_mode = app::account_ui::LoginMode::Login;
                      a.account_ui.login_email = "ali@ornek.com";
                  },
                  "login-E-posta", "a", app::theme::body_size, ImVec2(10, 8)},
        FieldCase{"search", [](app::App& a) { a.page = app::Page::History; }, "search", "Ara ve bağlan  (Ctrl K)",
                  app::theme::body_size, ImVec2(16, 8)},
        FieldCase{"book_search",
                  [](app::App& a) {
                      signed_in(a);
                      a.page = app::Page::AddressBook;
                  },
                  "book_search", "Ara: ad ya da kimlik", app::theme::body_size, ImVec2(10, 7)},
        FieldCase{"book_new_entry",
                  [](app::App& a) {
                      signed_in(a);
                      a.page = app::Page::AddressBook;
                      a.account_ui.add_entry_open = true;
                  },
                  "new_entry_id", "Cihaz kimliği", app::theme::body_size, ImVec2(8, 6)},
        FieldCase{"team_name",
                  [](app::App& a) {
                      signed_in(a);
                      a.page = app::Page::Settings;
                  },
                  "team_input", "Firma ya da ekip adı", app::theme::body_size, ImVec2(8, 6)},
        FieldCase{"team_join",
                  [](app::App& a) {
                      signed_in(a);
                      a.page = app::Page::Settings;
                  },
                  "join_code", "Davet kodu", app::theme::body_size, ImVec2(8, 6)}),
    [](const auto& info) { return std::string(info.param.name); });

// The quick-support form's name field, in a customer-mode copy.
class CustomerField : public pump_test::AppFixture {
protected:
    void SetUp() override {
        app::AppInit init;
        init.brand = app::brand::Brand{.name = "Ornek Destek", .message = "Merhaba"};
        make_app(std::move(init));
        app->customer->brand.team = "TEAM2345";
    }
};

TEST_F(CustomerField, SupportNameTakesItsMargins) {
    frames(4);
    for (const char* id : {"support-name", "support-note"}) {
        const auto item = by_id(id);
        ASSERT_TRUE(item) << id;
        const char first = std::string(id) == "support-name" ? 'A' : 'S';
        EXPECT_NEAR(left_margin(*item, app::theme::body_size, first), 8, 1.f) << id;
    }
    const auto name = by_id("support-name");
    ASSERT_TRUE(name);
    EXPECT_NEAR(name->max.y - name->min.y, app::theme::body_size + 12, 0.5f);
}

}  // namespace
