// The customer copy's window at its own width of 440 points (and at its least, 400): the
// received-files strip, the banner while recording and the quick-support screen lay out inside it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/screen_set.hpp"
#include "app/theme/theme.hpp"
#include "platform/elevation.hpp"
#include "tests/app_pump/fixture.hpp"

namespace {

namespace hev = core::host::event;
using app::theme::ItemRecord;

// Starts the app as a customer copy in a window 440 points wide. The tests feed it host events and
// clicks, draw a few frames and then judge the labelled rectangles in harness.items().
class CustomerWindow : public pump_test::AppFixture {
protected:
    void SetUp() override {
        pump_test::AppFixture::SetUp();
        app::AppInit init;
        // A brand that is set, even a default one, makes this the customer copy; an AppInit
        // without one gives the normal copy, as in the test of the received files.
        init.brand = app::brand::Brand{};
        make_app(std::move(init));
        width(440);
        // The restart button of the quick-support screen depends on this, so it is pinned and not
        // left to the rights the tests happen to run with.
        platform::set_elevation_override(false);
    }
    void TearDown() override {
        platform::set_elevation_override(std::nullopt);
        // width() goes through ImGui::GetIO(), which needs a current context, so it has to run
        // before the base class tears down.
        width(1280);
        pump_test::AppFixture::TearDown();
    }
    // 1280 gets the height of 760; other widths get 640.
    void width(float w) { ImGui::GetIO().DisplaySize = ImVec2(w, w == 1280 ? 760.f : 640.f); }

    // Keeps the order of harness.items(), which lets the tests pair names, folders and buttons by
    // index. The label has to match as a whole here; starting() compares only its first bytes.
    std::vector<ItemRecord> labelled(std::string_view label) const {
        std::vector<ItemRecord> out;
        for (const auto& i : harness.items())
            if (i.label == label) out.push_back(i);
        return out;
    }
    std::vector<ItemRecord> starting(std::string_view prefix) const {
        std::vector<ItemRecord> out;
        for (const auto& i : harness.items())
            if (i.label.starts_with(prefix)) out.push_back(i);
        return out;
    }
    // Both axes must overlap, by more than half a point, so neighbours that touch or share a
    // rounded edge pass: spans of 10 to 20 and 19.6 to 30 count as apart, since 19.6 is not below
    // 19.5.
    static bool overlap(const ItemRecord& a, const ItemRecord& b) {
        return a.min.x < b.max.x - 0.5f && b.min.x < a.max.x - 0.5f && a.min.y < b.max.y - 0.5f && b.min.y < a.max.y - 0.5f;
    }
    // Wholly inside the window, its margins of 16 kept.
    static void expect_inside(const ItemRecord& i, float window_width) {
        // Only the left and right edges are checked.
        EXPECT_GE(i.min.x, 16 - 0.5f) << i.label;
        EXPECT_LE(i.max.x, window_width - 16 + 0.5f) << i.label;
    }
};

float width_of(const ItemRecord& i) { return i.max.x - i.min.x; }

TEST_F(CustomerWindow, ReceivedFileRowsStayInsideTheWindow) {
    // Long in both its folder and its file name, while the second file is short in both, so one
    // row must be shortened and the other shown whole. Only the paths matter; the test creates no
    // files.
    const auto deep = dir / "Belgeler ve İndirilenler" / "Tavrune Destek Dosyaları" / "2026 Aralık";
    host(hev::SessionStarted{"131456789"});
    host(hev::FileReceived{deep / "fatura-aralık-2026-son-hali-onaylı-imzalı-kaşeli.pdf"});
    host(hev::FileReceived{dir / "a.txt"});
    for (const float w : {440.f, 400.f}) {
        SCOPED_TRACE(w);
        width(w);
        // ImGui lays out some content by sizes measured in an earlier frame, so a new width gets a
        // few frames to settle.
        frames(3);
        const auto buttons = labelled("Klasörü aç");
        ASSERT_EQ(buttons.size(), 2u);
        const auto names = starting("Dosya alındı: ");
        ASSERT_EQ(names.size(), 2u);
        for (const auto& b : buttons) expect_inside(b, w);
        for (const auto& n : names) expect_inside(n, w);
        // The newest first: the short one, whole; then the long one, shortened in its middle.
        EXPECT_EQ(names[0].label, "Dosya alındı: a.txt");
        EXPECT_NE(names[1].label.find("…"), std::string::npos) << names[1].label;
        EXPECT_TRUE(names[1].label.starts_with("Dosya alındı: fatura")) << names[1].label;
        EXPECT_TRUE(names[1].label.ends_with(".pdf")) << names[1].label;
        // The long folder is cut in its middle and cannot be found by its full text, so both are
        // picked by the first four bytes of the temporary folder's path.
        const auto folders = starting(dir.path().string().substr(0, 4));
        ASSERT_EQ(folders.size(), 2u);
        EXPECT_EQ(folders[0].label, dir.path().string()) << "a short folder is shown whole";
        EXPECT_NE(folders[1].label.find("…"), std::string::npos) << folders[1].label;
        EXPECT_TRUE(folders[1].label.ends_with("Aralık")) << "the middle gives way, the last folder stays";
        for (const auto& f : folders) expect_inside(f, w);
        for (std::size_t row = 0; row < 2; ++row) {
            EXPECT_FALSE(overlap(names[row], folders[row]));
            EXPECT_FALSE(overlap(folders[row], buttons[row]));
            EXPECT_FALSE(overlap(names[row], buttons[row]));
        }
    }
}

TEST_F(CustomerWindow, ReceivedFilesStayUntilClosedOrTheNextSession) {
    for (const bool customer : {true, false}) {
        SCOPED_TRACE(customer ? "customer copy" : "normal copy");
        if (!customer) {
            // A new app without a brand, so the second round starts with no files left from the
            // first.
            make_app({});
            width(1280);
        }
        host(hev::SessionStarted{"131456789"});
        host(hev::FileReceived{dir / "rapor.pdf"});
        frames(2);
        EXPECT_TRUE(harness.find("Dosya alındı: rapor.pdf"));
        host(hev::SessionEnded{{}});
        frames(3);
        // Makes sure that the session is really over; otherwise the next check would not show that
        // the strip outlives it.
        ASSERT_FALSE(app->host_session);
        EXPECT_TRUE(harness.find("Dosya alındı: rapor.pdf")) << "the strip outlives the session";
        // ImGui does not draw what follows "##". It serves as the ID, which tells this button from
        // others that read "Kapat", such as the one on the quick-support screen.
        ASSERT_TRUE(click_id("Kapat##received"));
        EXPECT_TRUE(app->received_files.empty());
        frame();
        EXPECT_FALSE(harness.find("Dosya alındı: rapor.pdf"));

        // This time nobody closes the strip, so only the start of the next session can remove it.
        host(hev::SessionStarted{"131456789"});
        host(hev::FileReceived{dir / "rapor.pdf"});
        host(hev::SessionEnded{{}});
        frames(2);
        EXPECT_TRUE(harness.find("Dosya alındı: rapor.pdf"));
        host(hev::SessionStarted{"222333444"});
        frames(2);
        EXPECT_FALSE(harness.find("Dosya alındı: rapor.pdf")) << "the next session starts without it";
    }
}

TEST_F(CustomerWindow, BannerKeepsTitleAndTimerBesideItsButtons) {
    // These must be the fonts the banner draws its title and timer with. The checks below compare
    // drawn widths with the full width of the text in these fonts, so a change of font there has
    // to be followed here.
    const app::theme::FontRef title_font = app::theme::font(app::theme::bold_family(), 14);
    const app::theme::FontRef sub_font = app::theme::font(app::theme::Family::Proportional, 12);
    host(hev::SessionStarted{"131456789"});
    for (const float w : {440.f, 400.f, 1280.f}) {
        for (const bool recording : {true, false}) {
            SCOPED_TRACE(testing::Message() << w << (recording ? " recording" : ""));
            width(w);
            // Setting the flag is enough to bring the two recording buttons into the banner, and
            // they take room from the title and the timer.
            app->recording = recording;
            frames(3);
            const auto title = harness.find("131 456 789 bağlı");
            ASSERT_TRUE(title);
            // A text that had been cut would be drawn narrower or wider than its whole label
            // measures.
            EXPECT_NEAR(width_of(*title), app::theme::text_size(title_font, title->label).x, 0.5f) << "not cut";
            const auto timer = starting("Ekranınız paylaşılıyor · ");
            ASSERT_EQ(timer.size(), 1u);
            EXPECT_NEAR(width_of(timer[0]), app::theme::text_size(sub_font, timer[0].label).x, 0.5f) << timer[0].label;
            std::vector<std::string> buttons = {"Bağlantıyı kes", "Sohbet", "Teknisyene dosya gönder"};
            if (recording) buttons.insert(buttons.end(), {"Kaydı durdur", "● Kaydediliyor"});
            for (const auto& b : buttons) {
                const auto item = harness.find(b);
                ASSERT_TRUE(item) << b;
                expect_inside(*item, w);
                EXPECT_FALSE(overlap(*item, *title)) << b;
                EXPECT_FALSE(overlap(*item, timer[0])) << b;
                for (const auto& other : buttons) {
                    if (other == b) continue;
                    EXPECT_FALSE(overlap(*item, *harness.find(other))) << b << " / " << other;
                }
            }
        }
    }
}

TEST_F(CustomerWindow, BannerShortensALongTransferStatus) {
    host(hev::SessionStarted{"131456789"});
    host(hev::FileProgress{"çok-uzun-bir-dosya-adı-ile-gönderilen-rapor-2026-aralık.pdf", 50, 100});
    // The recording buttons narrow the space left for the status.
    app->recording = true;
    // The event has to be processed first, as it creates the status line whose time is changed
    // below.
    frame();
    // The banner reads the steady clock itself, not the test's clock.
    ASSERT_TRUE(app->status_line);
    // Without this the line's age would be the difference between two unrelated clocks.
    app->status_line->at = std::chrono::steady_clock::now();
    frames(2);
    const auto status = starting("Gönderiliyor ");
    ASSERT_EQ(status.size(), 1u);
    // The status is cut at its end, unlike the file names of the received-files strip, which lose
    // their middle.
    EXPECT_TRUE(status[0].label.ends_with("…")) << status[0].label;
    for (const char* b : {"Bağlantıyı kes", "Sohbet", "Teknisyene dosya gönder", "Kaydı durdur", "● Kaydediliyor"}) {
        EXPECT_FALSE(overlap(status[0], *harness.find(b))) << b;
    }
}

TEST_F(CustomerWindow, QuickSupportFitsWithoutAScrollBar) {
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        platform::set_elevation_override(elevated);
        frames(3);
        // Whether a scroll bar shows is part of ImGui's internal window state, so the window is
        // looked up by its name.
        ImGuiWindow* panel = ImGui::FindWindowByName("quick_main##panel");
        ASSERT_NE(panel, nullptr);
        EXPECT_FALSE(panel->ScrollbarY) << "everything fits";
        const auto close = harness.find("Kapat");
        ASSERT_TRUE(close);
        EXPECT_NEAR(close->max.y, panel->Pos.y + panel->Size.y - 22, 0.5f) << "the panel's margin below it";
        EXPECT_NEAR(close->min.x, panel->Pos.x + 28, 0.5f);
        EXPECT_NEAR(close->max.x, panel->Pos.x + panel->Size.x - 28, 0.5f);
        const auto restart = harness.find("Yönetici olarak yeniden başlat");
        // The restart button is offered only without elevation. It then sits 6 points above
        // "Kapat", which keeps its place at the bottom in both cases.
        EXPECT_EQ(restart.has_value(), !elevated);
        if (restart) {
            EXPECT_NEAR(restart->max.y + 6, close->min.y, 0.5f);
        }
    }
}

// The branded header at 440 points: a long brand name ends with "…" 24 points before the right
// edge, with and without a logo; a short one, and "Uzaktan destek", are whole.
TEST_F(CustomerWindow, BrandedHeaderEndsALongNameBeforeTheEdge) {
    const std::string long_name = "Merkez Bilişim Hizmetleri ve Danışmanlık Anonim Şirketi";
    const std::vector<std::uint8_t> logo(std::size_t{160} * 40 * 4, 200);
    for (const bool with_logo : {false, true}) {
        for (const std::string& name : {long_name, std::string("Örnek Destek")}) {
            SCOPED_TRACE(testing::Message() << name << (with_logo ? " with a logo" : ""));
            // The brand of the running app is changed in place, and the frames drawn below pick it
            // up.
            app->customer->brand.name = name;
            // Lets go of the last round's texture before another is loaded under the same name.
            app->customer->logo.reset();
            if (with_logo) {
                auto t = harness.gui().load_texture("brand-logo", 160, 40, logo, app::toolkit::TextureFilter::Linear);
                ASSERT_TRUE(t);
                app->customer->logo = std::move(*t);
            }
            frames(3);
            // Six bytes, not six letters: "Merkez" in one name and "Örnek" in the other, whose Ö
            // takes two bytes in UTF-8. The prefix must not end inside a letter, and it has to be
            // short enough to survive the cut.
            const auto shown = starting(name.substr(0, 6));
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_LE(shown[0].max.x, 440 - 24 + 0.5f) << shown[0].label;
            // The name starts no further left than 24, or 24 + 176 + 14 = 214 with a logo, which
            // keeps it clear of the picture.
            EXPECT_GE(shown[0].min.x, 24 + (with_logo ? 176.f + 14 : 0.f) - 0.5f);
            if (name == long_name) {
                EXPECT_TRUE(shown[0].label.ends_with("…")) << shown[0].label;
            } else {
                EXPECT_EQ(shown[0].label, name);
            }
            const auto sub = harness.find("Uzaktan destek");
            ASSERT_TRUE(sub);
            EXPECT_LE(sub->max.x, 440 - 24 + 0.5f);
            EXPECT_GT(sub->min.y, shown[0].max.y - 0.5f) << "below the name, on a line of its own";
        }
    }
}

// The support note wraps at the field's width while it is typed, and goes out as typed.
TEST_F(CustomerWindow, SupportNoteWrapsAndIsSentAsTyped) {
    // The team and the name go out with the note and are compared at the end.
    app->customer->brand.team = "TEAM2345";
    app->customer->support_name = "Ayşe";
    frames(3);
    const std::string note = "Yazıcı çalışmıyor; İnternet bağlantısı da gidip geliyor. Öğleden beri böyle, "
                             "muhasebe programı da açılmıyor.";
    const auto field = harness.find("support-note");
    ASSERT_TRUE(field);
    expect_inside(*field, 440);
    // A click in the middle gives the field the keyboard; the typed text goes to the active field.
    ASSERT_TRUE(harness.click_at(ImVec2((field->min.x + field->max.x) / 2, (field->min.y + field->max.y) / 2), draw()));
    harness.type(note, draw());
    frame();
    EXPECT_EQ(app->customer->support_note, note);
    // What the field shows: the note in lines, none wider than the field inside its margins.
    const std::string shown = GImGui->InputTextState.TextA.Data;
    int lines = 1;
    std::size_t from = 0;
    // For the last line find() gives npos, which min() turns into the size; from then becomes size
    // + 1 and ends the loop. With "ab\ncd", to is 2 and then 5, and lines ends at 2.
    for (std::size_t to = shown.find('\n'); from <= shown.size(); to = shown.find('\n', from)) {
        to = std::min(to, shown.size());
        EXPECT_LE(ImGui::CalcTextSize(shown.data() + from, shown.data() + to).x, field->max.x - field->min.x - 16)
            << shown.substr(from, to - from);
        if (to < shown.size()) ++lines;
        from = to + 1;
    }
    EXPECT_GE(lines, 2) << shown;
    ASSERT_TRUE(harness.click("Destek iste", draw()));
    std::vector<core::host::command::RequestSupport> sent;
    // Other commands may have been sent as well, so only the requests are collected. Comparing the
    // whole list also makes sure that there was exactly one.
    for (auto& c : sent_host_commands()) {
        if (auto* r = std::get_if<core::host::command::RequestSupport>(&c)) sent.push_back(*r);
    }
    EXPECT_EQ(sent, (std::vector<core::host::command::RequestSupport>{{"TEAM2345", "Ayşe", note}}));
}

}  // namespace
