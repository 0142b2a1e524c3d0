// The main window's frame drawn by App::ui on the headless harness: the title row with the server
// chip and the search field, Ctrl+K, the History sub-tab row, the footer pill of the customer
// window, and the places the Parts give to a few smaller things (the address-book card, the
// record-consent text, the recent card's ID line).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/screen_set.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

namespace pal = app::theme::palette;
using app::toolkit::Key;

class MainFrame : public pump_test::AppFixture {
protected:
    // The first item of that visible label within the title row (the top 90 points).
    std::optional<app::theme::ItemRecord> in_title_row(std::string_view label) const {
        for (const auto& i : harness.items())
            if (i.label == label && i.max.y <= 90) return i;
        return std::nullopt;
    }
    // Ctrl down, K pressed and released, Ctrl up: the keys of a person's Ctrl+K.
    void ctrl_k() {
        harness.key(Key::LeftCtrl, true, {.ctrl = true});
        frame();
        harness.press(Key::K, draw(), {.ctrl = true});
        harness.key(Key::LeftCtrl, false, {});
        frame();
    }
};

// Whether the last frame drew anything of `colour` (a fill or the glyphs of a text) whose
// vertices lie inside the rectangle. An anti-aliased stroke's outer vertices come from the CPU's
// approximate reciprocal square root, which differs in its last bits from one processor to the
// next (-1.000035 for -1 on some), so a vertex counts to within a hundredth of a point.
bool drawn_in(ImVec2 min, ImVec2 max, app::theme::Colour colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr) return false;
    const ImU32 c = colour.u32();
    constexpr float slack = 0.01f;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
            if (v.col == c && v.pos.x >= min.x - slack && v.pos.x <= max.x + slack && v.pos.y >= min.y - slack &&
                v.pos.y <= max.y + slack) {
                return true;
            }
        }
    }
    return false;
}
bool drawn_in(const app::theme::ItemRecord& it, app::theme::Colour colour) { return drawn_in(it.min, it.max, colour); }

float text_width(app::theme::Family family, float size, std::string_view text) {
    return app::theme::text_size(app::theme::font(family, size), text).x;
}

// ---- Title row ----------------------------------------------------------------------------------

TEST_F(MainFrame, TitleRowPutsTheServerChipAtTheRightEdgeAndTheSearchBesideIt) {
    struct Case {
        float window;
        app::Page page;
        const char* title;
        app::ServerState state;
        const char* chip;
        app::theme::Colour dot;
    };
    const Case cases[] = {
        {1280, app::Page::AddressBook, "Adres defteri", app::server_state::Connecting{}, "Sunucuya bağlanılıyor", pal::amber},
        {1280, app::Page::History, "Geçmiş", app::server_state::Error{"reddedildi"}, "Çevrimdışı", pal::danger},
        // At the window's minimum width the field narrows, but to no less than 160 points.
        {1060, app::Page::Requests, "Destek talepleri", app::server_state::Connecting{}, "Sunucuya bağlanılıyor", pal::amber},
        {1060, app::Page::Settings, "Ayarlar", app::server_state::Online{}, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        harness.frame([&](app::toolkit::Gui&) { ImGui::GetIO().DisplaySize = ImVec2(c.window, 640); });
        app->page = c.page;
        app->server_state = c.state;
        frames(2);
        const float right = c.window - 32;  // the page area's right margin
        const auto title = in_title_row(c.title);
        const auto search = in_title_row("search");
        ASSERT_TRUE(title && search);
        EXPECT_FLOAT_EQ(title->min.x, 262 + 32);
        float search_right = right;
        if (c.chip) {
            const auto chip = in_title_row(c.chip);
            ASSERT_TRUE(chip);
            EXPECT_FLOAT_EQ(chip->max.x, right);
            // The dot's 10-point cell and the text, margins 12/12/6/6 and 6 between them.
            EXPECT_FLOAT_EQ(chip->max.x - chip->min.x,
                            12 + 10 + 6 + text_width(app::theme::Family::Proportional, 12.5f, c.chip) + 12);
            EXPECT_TRUE(drawn_in(*chip, c.dot)) << "the dot in the state's colour";
            search_right = chip->min.x - 8;
        } else {
            for (const char* t : {"Hazır", "Sunucuya bağlanılıyor", "Çevrimdışı"}) EXPECT_FALSE(in_title_row(t)) << t;
        }
        EXPECT_FLOAT_EQ(search->max.x, search_right);
        const float avail = search_right - title->max.x;
        EXPECT_FLOAT_EQ(search->max.x - search->min.x, std::clamp(avail - 20, 160.f, 340.f));
        EXPECT_LT(title->max.x, search->min.x);
    }

    // The Connect page shows only its title.
    app->page = app::Page::Connect;
    app->server_state = app::server_state::Connecting{};
    frames(2);
    EXPECT_TRUE(in_title_row("Bağlan"));
    EXPECT_FALSE(in_title_row("search"));
    EXPECT_FALSE(in_title_row("Sunucuya bağlanılıyor"));
}

// ---- Ctrl+K ---------------------------------------------------------------------------------------

TEST_F(MainFrame, CtrlKMovesTheFocusToTheSearchFieldFromAnotherField) {
    sign_in();
    app->account_ui.account_loaded = true;
    app->page = app::Page::AddressBook;
    frames(2);
    ASSERT_TRUE(click_id("book_search"));
    harness.type("a", draw());
    EXPECT_EQ(app->account_ui.book_search, "a");
    ctrl_k();
    harness.type("ofis", draw());
    EXPECT_EQ(app->search_text, "ofis");
    EXPECT_EQ(app->account_ui.book_search, "a") << "the key went to the search field, not the book's";

    // On every page with a search field, also when nothing has the focus.
    harness.click_at(ImVec2(700, 748), draw());  // below the page area: the field lets go
    app->search_text.clear();
    app->page = app::Page::History;
    frames(2);
    ctrl_k();
    harness.type("123", draw());
    EXPECT_EQ(app->search_text, "123");

    // K without Ctrl moves no focus.
    harness.click_at(ImVec2(700, 748), draw());
    app->search_text.clear();
    frames(2);
    harness.press(Key::K, draw());
    harness.type("x", draw());
    EXPECT_EQ(app->search_text, "");

    // On the Connect page there is no search field to take it.
    app->page = app::Page::Connect;
    frames(2);
    ctrl_k();
    harness.type("9", draw());
    EXPECT_EQ(app->search_text, "");
}

// ---- History sub-tabs -------------------------------------------------------------------------------

TEST_F(MainFrame, HistorySubTabsShowTheSelectedOneAndSwitch) {
    sign_in();
    app->account_ui.team.team = core::account::TeamInfo{"t1", "Ekip"};
    app->page = app::Page::History;
    frames(2);
    const char* tabs[] = {"Bağlandıklarım", "Bu cihaza erişimler", "Ekip raporu"};
    for (const char* t : tabs) ASSERT_TRUE(harness.find(t)) << t;
    auto check = [&](const char* selected) {
        for (const char* t : tabs) {
            const auto it = harness.find(t);
            ASSERT_TRUE(it) << t;
            const bool on = std::string_view(t) == selected;
            EXPECT_EQ(drawn_in(*it, pal::accent_tint), on) << t << ": the selected tab has the accent tint behind it";
            EXPECT_EQ(drawn_in(*it, pal::accent), on) << t << ": and its text in the accent colour";
        }
    };
    check("Bağlandıklarım");
    std::vector<float> left;
    for (const char* t : tabs) left.push_back(harness.find(t)->min.x);
    ASSERT_TRUE(harness.click("Bu cihaza erişimler", draw()));
    EXPECT_EQ(app->history_tab, app::HistoryTab::Accesses);
    frame();
    check("Bu cihaza erişimler");
    EXPECT_TRUE(harness.find("Bu cihaza henüz erişim olmadı."));
    ASSERT_TRUE(harness.click("Ekip raporu", draw()));
    EXPECT_EQ(app->history_tab, app::HistoryTab::TeamReport);
    frame();
    check("Ekip raporu");
    // The row does not move when the selection does (each tab keeps its bold text's width).
    for (std::size_t i = 0; i < std::size(tabs); ++i) EXPECT_FLOAT_EQ(harness.find(tabs[i])->min.x, left[i]) << tabs[i];

    // Without a team only two tabs; the stored TeamReport selects neither.
    app->account_ui.team.team.reset();
    app->history_tab = app::HistoryTab::TeamReport;
    frame();
    EXPECT_FALSE(harness.find("Ekip raporu"));
    for (const char* t : {"Bağlandıklarım", "Bu cihaza erişimler"}) EXPECT_FALSE(drawn_in(*harness.find(t), pal::accent));
}

// ---- Address-book card ----------------------------------------------------------------------------

TEST_F(MainFrame, SignedOutAddressBookCardFillsTheHeightLess50) {
    app->page = app::Page::AddressBook;
    frames(2);
    const auto card = by_id("##address-book-card");
    ASSERT_TRUE(card);
    // The page area: below the title row (22 + 38 + 22 + 4) to 28 above the window's bottom.
    const float area = (760 - 28) - (22 + 38 + 22 + 4);
    EXPECT_FLOAT_EQ(card->min.y, 22 + 38 + 22 + 4);
    EXPECT_FLOAT_EQ(card->max.y - card->min.y, area - 50);
    EXPECT_TRUE(harness.find("Adres defterini kullanmak için giriş yapın. Hesap ücretsizdir."));
}

// ---- Recent cards ---------------------------------------------------------------------------------

TEST_F(MainFrame, RecentCardIdLineSits36BelowThePicture) {
    core::account::Entry e;
    e.device_id = "111222333";
    e.alias = "Muhasebe PC";
    app->account_ui.address_book.entries = {e};
    app->settings.recent = {"111222333", "444555666"};
    frames(2);
    const auto named = harness.find("recent:111222333");
    const auto title = harness.find("Muhasebe PC");
    const auto id = harness.find("111 222 333");
    ASSERT_TRUE(named && title && id);
    const float picture_bottom = named->min.y + 84;
    EXPECT_FLOAT_EQ(title->min.y, picture_bottom + 9);
    EXPECT_FLOAT_EQ(id->min.y, picture_bottom + 36);
    EXPECT_FLOAT_EQ(id->min.x, named->min.x + 12);
    EXPECT_LE(id->max.y, named->max.y) << "inside the card";
    // Without a name only the formatted ID, as the title.
    const auto unnamed = harness.find("recent:444555666");
    const auto only = harness.find("444 555 666");
    ASSERT_TRUE(unnamed && only);
    EXPECT_FLOAT_EQ(only->min.y, unnamed->min.y + 84 + 9);
}

// ---- Record consent -------------------------------------------------------------------------------

TEST_F(MainFrame, RecordConsentTextIsCentred) {
    app->host_session = app::HostSession{"987654321", app->now()};
    app->record_request = true;
    frames(2);
    const auto heading = harness.find("Kayıt isteği");
    const auto text = harness.find(
        "Teknisyen bu oturumu video olarak kaydetmek istiyor. Kayıt yalnızca teknisyenin bilgisayarında saklanır; "
        "istediğiniz an üst çubuktan durdurabilirsiniz.");
    const auto allow = harness.find("İzin ver");
    const auto deny = harness.find("Reddet");
    ASSERT_TRUE(heading && text && allow && deny);
    const float centre = (deny->min.x + allow->max.x) / 2;  // the buttons fill the dialog's width
    EXPECT_NEAR((heading->min.x + heading->max.x) / 2, centre, 1.f);
    EXPECT_NEAR((text->min.x + text->max.x) / 2, centre, 1.f);
    EXPECT_LT(text->max.x - text->min.x, allow->max.x - deny->min.x - 4) << "wrapped lines shorter than the width";
    EXPECT_GT(text->max.y - text->min.y, 2 * 13.5f) << "the text wraps";
}

// ---- Customer window footer -------------------------------------------------------------------------

class CustomerFrame : public MainFrame {
protected:
    void SetUp() override {
        MainFrame::SetUp();
        app::AppInit init;
        init.brand = app::brand::Brand{.name = "Ornek Destek", .message = "Merhaba"};
        make_app(std::move(init));
        harness.frame([](app::toolkit::Gui&) { ImGui::GetIO().DisplaySize = ImVec2(440, 640); });
    }
};

TEST_F(CustomerFrame, FooterPillFollowsTheServerStateAndThePanelHasItsBorder) {
    struct Case {
        app::ServerState state;
        const char* text;
        app::theme::Colour colour;
    };
    const Case cases[] = {
        {app::server_state::Connecting{}, "Sunucuya bağlanılıyor", pal::amber},
        {app::server_state::Online{}, "Hazır", pal::green},
        {app::server_state::Error{"reddedildi"}, "Çevrimdışı", pal::danger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        app->server_state = c.state;
        frames(3);
        const auto pill = harness.find(c.text);
        ASSERT_TRUE(pill);
        const ImVec2 ts = app::theme::text_size(app::theme::font(app::theme::bold_family(), 14), c.text);
        EXPECT_FLOAT_EQ(pill->max.x - pill->min.x, ts.x + 40);
        EXPECT_FLOAT_EQ(pill->max.y - pill->min.y, ts.y + 12);
        EXPECT_FLOAT_EQ(pill->min.x, 20) << "the footer's left margin";
        EXPECT_TRUE(drawn_in(*pill, c.colour.faded(0.12f))) << "the pill's fill";
        EXPECT_TRUE(drawn_in(ImVec2(pill->min.x + 11, pill->min.y), ImVec2(pill->min.x + 21, pill->max.y), c.colour))
            << "the dot 16 points from the left";
        const auto secure = harness.find("Tavrune ile güvenli bağlantı");
        ASSERT_TRUE(secure);
        EXPECT_NEAR(secure->max.x, 440 - 20, 0.5f) << "at the right end of the footer row";
        EXPECT_TRUE(drawn_in(*secure, pal::muted));
    }
    // The panel "quick_foot" draws its 1-point border (231,229,222): its top edge shows as a line
    // between the screen and the footer.
    ImGuiWindow* foot = ImGui::FindWindowByName("quick_foot##panel");
    ASSERT_NE(foot, nullptr);
    // (A stroked rectangle has its vertices at the corners.)
    EXPECT_TRUE(drawn_in(ImVec2(foot->Pos.x - 1, foot->Pos.y - 1), ImVec2(foot->Pos.x + foot->Size.x + 1, foot->Pos.y + 2),
                         pal::border));
    EXPECT_LT(foot->Pos.y, 640);
}

}  // namespace
