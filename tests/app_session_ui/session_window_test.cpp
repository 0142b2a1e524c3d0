// The session window drawn headless: tab strip, bar, menu, view, chat; the commands each action
// sends to the session task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/keys/translate.hpp"
#include "app/sessions/view_logic.hpp"
#include "tests/app_session_ui/session_window_fixture.hpp"

namespace session_test {
namespace {

using app::toolkit::Key;
using app::toolkit::PointerButton;
namespace ex = core::extras;

constexpr std::uint32_t ctl = app::keys::keysym_control_l;
constexpr std::uint32_t alt = app::keys::keysym_alt_l;

// Gives each test one connected, focused session and an empty channel. The three frames let the
// layout settle, and take discards whatever they sent, so a test that counts commands sees just
// those of its own actions.
class Window : public SessionWindow {
protected:
    Window() {
        add_session("123456789");
        frames(3);
        take();
    }
    // A failed ASSERT in here returns from this helper, not from the test that called it.
    void open_menu() {
        ASSERT_TRUE(click("Diğer"));
        // A new auto-sized window measures itself in its first frame.
        frames(2);
        ASSERT_TRUE(h.find("Ctrl+Alt+Del").has_value()) << "menu did not open";
    }
    // A point in the middle of the picture.
    ImVec2 picture_centre() const { return ImVec2(640, 52 + 708 / 2.0f); }
};

TEST_F(Window, CtrlAltDelSendsItsSixKeys) {
    open_menu();
    ASSERT_TRUE(click("Ctrl+Alt+Del"));
    // The modifiers enclose the third key: they go down first and come up last, in reverse order.
    // Comparing the whole list also catches a key sent twice or left down.
    const std::vector<ex::Key> want{{ctl, true}, {alt, true}, {0xFFFF, true}, {0xFFFF, false}, {alt, false}, {ctl, false}};
    EXPECT_EQ(keys_of(take()), want);
    // The click was handled in a frame that still drew the menu, so its absence is looked for in a
    // further one.
    frames(1);
    EXPECT_FALSE(h.find("Ctrl+Alt+Del").has_value()) << "a click on an item closes the menu";
}

TEST_F(Window, ChoosingTheSelectedQualitySendsNothing) {
    open_menu();
    ASSERT_TRUE(click("Dengeli"));
    // Other commands may pass here; the test objects to SetQuality alone. Quality 1 is what the
    // entry starts with, so this choice changes nothing.
    for (const auto& c : take()) EXPECT_FALSE(std::holds_alternative<command::SetQuality>(c));
    EXPECT_EQ(entry().quality, 1u);
    // Choosing an item closed the menu, even though the choice had no effect, so it has to be
    // opened again.
    open_menu();
    ASSERT_TRUE(click("En iyi kalite"));
    std::vector<command::SetQuality> sent;
    for (const auto& c : take())
        if (const auto* q = std::get_if<command::SetQuality>(&c)) sent.push_back(*q);
    // Exactly one command for one change: a repeat in a later frame would fail here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kbps, 6000u);
    EXPECT_EQ(sent[0].fps, 30u);
    EXPECT_EQ(entry().quality, 2u);
}

TEST_F(Window, MonitorLinesOnlyForSeveralMonitors) {
    open_menu();
    EXPECT_FALSE(h.find("Ekran 1").has_value());
    // With a single monitor the heading is left out as well as the lines.
    EXPECT_FALSE(h.find("Ekran").has_value());
    // The count is written straight into the entry while the menu is open; the menu takes it up in
    // the next frames and has two of them to fit its new size.
    entry().monitor_count = 3;
    frames(2);
    EXPECT_TRUE(h.find("Ekran").has_value());
    EXPECT_TRUE(h.find("Ekran 1").has_value());
    EXPECT_TRUE(h.find("Ekran 3").has_value());
    EXPECT_FALSE(h.find("Ekran 4").has_value());
    // Labels count from 1 and indices from 0, so "Ekran 3" must send index 2 and store 2 in the
    // entry. If several SelectMonitor commands came, the last would decide.
    ASSERT_TRUE(click("Ekran 3"));
    bool selected = false;
    for (const auto& c : take())
        if (const auto* m = std::get_if<command::SelectMonitor>(&c)) selected = m->index == 2;
    EXPECT_TRUE(selected);
    EXPECT_EQ(entry().monitor, 2u);
}

TEST_F(Window, AClickElsewhereClosesTheMenu) {
    open_menu();
    // The point lies inside the picture, well below the tab strip.
    ASSERT_TRUE(h.click_at(ImVec2(200, 600), drawer()));
    frames(1);
    EXPECT_FALSE(h.find("Ctrl+Alt+Del").has_value());
}

TEST_F(Window, MenuItemsFollowTheSessionState) {
    open_menu();
    EXPECT_TRUE(h.find("Oturumu kaydet").has_value());
    EXPECT_TRUE(h.find("Gerçek boyut (1:1)").has_value());
    EXPECT_FALSE(h.find("İndirilenler klasörünü aç").has_value());
    // Both fields change under an open menu. A pending recording turns its item into a disabled
    // waiting text, and the downloads item appears once a folder is known.
    entry().record_pending = true;
    entry().downloads_dir = dir.path();
    frames(1);
    const auto waiting = h.find("Kayıt izni bekleniyor…");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_FALSE(waiting->enabled);
    EXPECT_TRUE(h.find("İndirilenler klasörünü aç").has_value());
    // Actual size is the opposite of fitting the picture to the view, so the item clears fit.
    ASSERT_TRUE(click("Gerçek boyut (1:1)"));
    EXPECT_FALSE(entry().fit);
}

TEST_F(Window, PointerInThePictureMapsToTheRemoteScreen) {
    // The view is 1280 x 708 below the 52-point strip; 1280 x 720 fits at 708 / 720.
    h.move_mouse(picture_centre());
    frames(1);
    // The centre is (640, 406). The picture is 1280 * 708 / 720 = 1258.7 wide and starts at x
    // 10.7, so x gives (640 - 10.7) * 720 / 708 = 640 and y gives (406 - 52) * 720 / 708 = 360.
    EXPECT_EQ(inputs_of(take()), (std::vector<ex::InputEvent>{ex::Move{640, 360}}));
    frames(5);
    EXPECT_TRUE(take().empty()) << "a still pointer sends nothing";
    h.wheel(1);
    frames(1);
    // The sign turns round on the way: one step of 1 from the harness reaches the session as -1.
    // The pointer has not moved, so no Move comes with it.
    EXPECT_EQ(inputs_of(take()), (std::vector<ex::InputEvent>{ex::Wheel{-1}}));
}

TEST_F(Window, ZeroSizedPictureShowsTheCardAndSendsNothing) {
    // One zero side is enough: there is no scale between such a picture and the view. The session
    // is still Connected, yet it shows the card, and neither the move nor the press below may
    // reach the channel.
    entry().remote_size = {0, 720};
    frames(1);
    EXPECT_TRUE(h.find("Güvenli kanal kuruluyor").has_value());
    h.move_mouse(picture_centre());
    h.mouse_button(PointerButton::Primary, true);
    frames(1);
    h.mouse_button(PointerButton::Primary, false);
    frames(1);
    EXPECT_TRUE(inputs_of(take()).empty());
}

TEST_F(Window, ProgressCardTextsAndCancel) {
    entry().status = app::session_status::Connecting{};
    frames(1);
    EXPECT_TRUE(h.find("Bağlanılıyor").has_value());
    entry().status = app::session_status::AwaitingApproval{};
    frames(1);
    EXPECT_TRUE(h.find("Karşı tarafın onayı bekleniyor").has_value());
    // The 2 is the attempt, shown as "2/5" in the text.
    entry().status = app::session_status::Reconnecting{2};
    frames(1);
    EXPECT_TRUE(h.find("Bağlantı koptu, yeniden bağlanılıyor (2/5)").has_value());
    EXPECT_FALSE(h.find("Bağlantıyı kes").has_value()) << "the bar exists only while connected";
    const auto button = h.find("Vazgeç");
    ASSERT_TRUE(button.has_value());
    // The click is made by hand because draw clears last_view at the start of each frame. Move,
    // press and release get a frame each, and the answer is read right after the frame that saw
    // the release, before another could wipe it.
    h.move_mouse(ImVec2((button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2));
    frames(1);
    h.mouse_button(PointerButton::Primary, true);
    frames(1);
    h.mouse_button(PointerButton::Primary, false);
    frames(1);
    EXPECT_TRUE(last_view.cancel);
}

TEST_F(Window, RecordingPillAndLatency) {
    // 125 seconds are 2 minutes and 5 seconds, shown as 02:05. Below, 41.6 is rounded to the
    // nearest whole number, 42.
    entry().recording_since = app->now() - std::chrono::seconds(125);
    entry().stats = app::SessionStats{30, 2000, 41.6};
    frames(2);
    EXPECT_TRUE(h.find("● KAYIT 02:05").has_value());
    EXPECT_TRUE(h.find("42 ms").has_value());
}

// The bar's buttons stay where the pointer expects them, even for a frame, when the first figures
// come and when the number grows a digit (a click meant for "Diğer" once landed on "Bağlantıyı kes").
TEST_F(Window, BarButtonsKeepTheirPlaceAsLatencyFiguresComeAndChange) {
    frames(3);
    // The reference position is taken while there are no figures yet, and each later position is
    // compared with it, not with the one before. A slow drift would therefore show too.
    const auto before = h.find("Diğer");
    ASSERT_TRUE(before.has_value());
    // Two digits, then four, then one: the text grows and shrinks again.
    for (const double ms : {41.6, 1234.0, 7.0}) {
        entry().stats = app::SessionStats{30, 2000, ms};
        frames(1);  // the bar is laid out from the last frame's width: the first frame tells
        const auto now = h.find("Diğer");
        ASSERT_TRUE(now.has_value()) << ms;
        EXPECT_FLOAT_EQ(now->min.x, before->min.x) << ms;
        const auto end = h.find("Bağlantıyı kes");
        ASSERT_TRUE(end.has_value()) << ms;
    }
}

TEST_F(Window, TransferRowsLeaveSixSecondsAfterTheyFinish) {
    // A row in progress has no finish time, so the clock cannot expire it; the finished row and
    // the notice both start their six seconds at the current time.
    app::TransferRow going{"rapor.pdf", app::transfer_state::InProgress{}, std::nullopt, 10, 100, 1, false};
    app::TransferRow done{"eski.txt", app::transfer_state::Done{}, app->now(), 5, 5, 2, false};
    entry().transfers = {going, done};
    entry().notice = app::SessionNotice{"Kayıt başladı.", app->now()};
    frames(1);
    EXPECT_TRUE(h.find("rapor.pdf").has_value());
    EXPECT_TRUE(h.find("eski.txt").has_value());
    EXPECT_TRUE(h.find("Kayıt başladı.").has_value());
    clock.advance(std::chrono::milliseconds(5900));
    frames(1);
    EXPECT_TRUE(h.find("eski.txt").has_value());
    // 5900 + 100 is exactly 6000 milliseconds: at the limit itself the row and the notice are
    // already gone.
    clock.advance(std::chrono::milliseconds(100));
    frames(1);
    EXPECT_FALSE(h.find("eski.txt").has_value());
    EXPECT_FALSE(h.find("Kayıt başladı.").has_value());
    EXPECT_TRUE(h.find("rapor.pdf").has_value());
    // The expired row is removed from the entry's list, not just left undrawn.
    ASSERT_EQ(entry().transfers.size(), 1u);
}

// A long file name gives way in its middle (its extension stays), a long failure at its end; both
// with "…" inside the row's box, which keeps within the view beside the chat panel too; where the
// chat has taken the window the box stands over it, as wide as the window leaves.
TEST_F(Window, TransferRowsShortenLongTextsWithinTheirBox) {
    const std::string long_name = "teklif-ve-sozlesme-taslagi-2026-aralik-son-hali-imzali-kaseli-onayli.pdf";
    const std::string long_error = "Karşı taraf dosyayı kaydedemedi: disk dolu, yazma izni yok ve klasör salt okunur";
    // Neither row has a finish time, so both outlast all the widths tried below, the failed one
    // included.
    entry().transfers = {{long_name, app::transfer_state::InProgress{}, std::nullopt, 10, 100, 1, false},
                         {"kısa.txt", app::transfer_state::Failed{long_error}, std::nullopt, 0, 9, 2, false}};
    // The labels are shortened by an amount that depends on the width, so they are found by their
    // beginning and not by their full text.
    const auto starts = [&](std::string_view prefix) {
        std::vector<app::theme::ItemRecord> out;
        for (const auto& i : h.items())
            if (i.label.starts_with(prefix)) out.push_back(i);
        return out;
    };
    for (const float width : {1280.f, 620.f, 500.f}) {
        SCOPED_TRACE(width);
        ImGui::GetIO().DisplaySize = ImVec2(width, 760);
        entry().chat.open = width < 1000;
        // The new size and the chat panel change the layout, which gets three frames to settle
        // before positions are read.
        frames(3);
        const float view_left = 0, view_right = width < 600 ? 0 : width - 300;
        const auto names = starts("teklif-");
        const auto fails = starts("Gönderile");
        ASSERT_EQ(names.size(), 1u);
        ASSERT_EQ(fails.size(), 1u);
        // A view that leaves less than 96 points of text after 48 of margins gives way to the
        // whole window. At 500 with the chat the view is 0 wide, so the room is 500; at 620 it is
        // 320, which is enough.
        const float room = view_right - view_left - 48 < 96 ? width - view_left : view_right - view_left;
        // The text starts 24 points in and is 96 to 300 wide. At 620 that is 320 - 48 = 272, so it
        // ends by 296; at 1280 and at 500 the upper limit of 300 applies and it ends by 324.
        const float row_right = view_left + 12 + 12 + std::clamp(room - 48, 96.f, 300.f);
        EXPECT_NE(names[0].label.find("…"), std::string::npos) << names[0].label;
        EXPECT_TRUE(names[0].label.ends_with(".pdf")) << names[0].label;
        EXPECT_TRUE(fails[0].label.ends_with("…")) << fails[0].label;
        for (const auto& t : {names[0], fails[0]}) {
            // Half a point of tolerance on both sides allows for rounding.
            EXPECT_GE(t.min.x, view_left + 24 - 0.5f) << t.label;
            EXPECT_LE(t.max.x, row_right + 0.5f) << t.label;
        }
        EXPECT_TRUE(h.find("kısa.txt")) << "a short name is whole";
    }
    ImGui::GetIO().DisplaySize = ImVec2(1280, 760);
}

// However narrow the view (the chat panel takes the whole window below 600 points), its transfer
// rows are drawn, shortened, until they expire: a finished row is never gone unseen. A failed row
// says "Gönderilemedi" and its reason, incoming or not. Over the chat panel the chat's field
// beneath a row still takes a click.
TEST_F(Window, TransferRowsShowAtAnyWidthOfTheView) {
    struct Case {
        float width;
        bool chat;
    };
    for (const Case c : {Case{500, true}, Case{130, false}, Case{620, true}, Case{1280, false}}) {
        SCOPED_TRACE(testing::Message() << c.width << (c.chat ? " with the chat" : ""));
        ImGui::GetIO().DisplaySize = ImVec2(c.width, 760);
        entry().chat.open = c.chat;
        // The finish times are taken afresh in each round, because the round before moved the
        // clock on by six seconds.
        entry().transfers = {{"rapor.xlsx", app::transfer_state::Done{}, app->now(), 9, 9, 1, false},
                             {"fatura.pdf", app::transfer_state::Failed{"Alınamadı"}, app->now(), 0, 9, 2, true}};
        frames(3);
        const auto sent = h.find("rapor.xlsx");
        const auto failed = h.find("fatura.pdf");
        ASSERT_TRUE(sent) << "the finished row is not drawn";
        ASSERT_TRUE(failed) << "the failed incoming row is not drawn";
        EXPECT_TRUE(h.find("Gönderildi"));
        // The reason may be cut short, so it is found by a prefix. "Gönderilem" is long enough to
        // leave out the finished row's "Gönderildi".
        std::optional<app::theme::ItemRecord> reason;
        for (const auto& i : h.items())
            if (i.label.starts_with("Gönderilem")) reason = i;
        ASSERT_TRUE(reason) << "the failed row does not say it could not be sent";
        // The full reason is demanded just where the row surely has room for it.
        if (c.width >= 1000) {
            EXPECT_EQ(reason->label, "Gönderilemedi: Alınamadı");
        }
        for (const auto& t : {*sent, *failed, *reason}) {
            EXPECT_GE(t.min.x, 24 - 0.5f) << t.label;
            // The text keeps its least width of 96 even in the 130-point window: 24 + 96 + 12 =
            // 132, two points more than the window has.
            EXPECT_LE(t.max.x, std::max(c.width, 132.f)) << t.label;
        }
        if (c.chat && c.width < 600) {
            // Over the chat, above its field, which stays in sight and takes a click.
            const auto field = h.find("Mesaj yazın");
            ASSERT_TRUE(field);
            EXPECT_LE(failed->max.y, field->min.y) << "a row covers the chat's field";
            EXPECT_LE(reason->max.y, field->min.y) << "a row covers the chat's field";
            ASSERT_TRUE(h.click_at(ImVec2(field->min.x + 20, (field->min.y + field->max.y) / 2), drawer()));
            frames(1);
            EXPECT_TRUE(app::session_ui::text_field_has_keyboard()) << "the chat's field did not take the click";
            h.press(app::toolkit::Key::Escape, drawer());
        }
        // Both rows finished at the start of this round, so exactly six seconds take both away,
        // the failed one as well, and the next round starts with an empty list.
        clock.advance(std::chrono::seconds(6));
        frames(1);
        EXPECT_FALSE(h.find("rapor.xlsx")) << "a finished row stays past its 6 seconds";
        EXPECT_TRUE(entry().transfers.empty());
    }
    ImGui::GetIO().DisplaySize = ImVec2(1280, 760);
}

// Where the last frame drew the notice pill (its black at alpha 190) and the white glyphs beside it,
// and whether the clipping of its commands lets all of it show.
struct DrawnPill {
    // The bounds start inside out, so the first vertex sets both corners, and found stays false as
    // long as no vertex of the pill has been seen.
    ImVec2 min{FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX};
    ImVec2 text_min{FLT_MAX, FLT_MAX}, text_max{-FLT_MAX, -FLT_MAX};
    bool clipped = false;
    bool found() const { return min.x <= max.x; }
};

// Reads the vertices ImGui produced for the last frame, not the recorded items, so it measures
// what is really drawn. Without draw data the result is an empty pill.
DrawnPill drawn_pill() {
    DrawnPill p;
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr) return p;
    const ImU32 fill = IM_COL32(0, 0, 0, 190);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        // A list without the pill's colour is skipped, which keeps white text of other lists out
        // of the text bounds.
        bool has_pill = false;
        for (const ImDrawVert& v : list->VtxBuffer) has_pill = has_pill || v.col == fill;
        if (!has_pill) continue;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Vertices are reached through the indices of a command, because the clip rectangle
            // belongs to the command. An index counts from the command's vertex offset, which must
            // be added.
            for (unsigned e = 0; e < cmd.ElemCount; ++e) {
                const ImDrawVert& v = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + e] + cmd.VtxOffset];
                // Glyphs come from the font texture. A white vertex with another texture, such as
                // a white-tinted image, is not text.
                const bool text = v.col == app::theme::palette::white.u32() && cmd.TextureId == ImGui::GetIO().Fonts->TexID;
                if (v.col != fill && !text) continue;
                ImVec2& lo = text ? p.text_min : p.min;
                ImVec2& hi = text ? p.text_max : p.max;
                lo = ImVec2(std::min(lo.x, v.pos.x), std::min(lo.y, v.pos.y));
                hi = ImVec2(std::max(hi.x, v.pos.x), std::max(hi.y, v.pos.y));
                constexpr float slack = 0.01f;
                // One vertex outside its clip rectangle is enough to mark the pill as clipped; the
                // slack absorbs rounding errors.
                p.clipped = p.clipped || v.pos.x < cmd.ClipRect.x - slack || v.pos.y < cmd.ClipRect.y - slack ||
                            v.pos.x > cmd.ClipRect.z + slack || v.pos.y > cmd.ClipRect.w + slack;
            }
        }
    }
    return p;
}

// The session notice shows whole inside the window at any width: centred on a view that has
// room, over the chat that has taken a narrow window (the view is then 0 wide), its text wrapped
// within its pill. A long recording path and a short notice.
TEST_F(Window, NoticeShowsWholeInsideTheWindowAtAnyWidth) {
    struct Case {
        float width;
        bool chat;
        const char* text;
    };
    const char* const path = "Kayıt kaydedildi: /home/teknisyen/Kayıtlar/oturum-2026-12-16-muhasebe-bilgisayari.mp4";
    // The long path tests wrapping and the short notice tests placement. 130 is narrower than the
    // chat panel's 300, and at 500 the chat leaves no view at all.
    const Case cases[] = {{1280, false, path}, {1280, true, "Kayıt başladı."}, {620, true, path},
                          {500, true, path},   {500, true, "Kayıt başladı."},  {130, false, path}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.chat ? " with the chat: " : ": ") << c.text);
        ImGui::GetIO().DisplaySize = ImVec2(c.width, 760);
        entry().chat.open = c.chat;
        // The same entry carries a new notice in each round. The clock stands still in this test,
        // so none of them expires.
        entry().notice = app::SessionNotice{c.text, app->now()};
        frames(3);
        const auto item = h.find(c.text);
        ASSERT_TRUE(item) << "the notice is not drawn";
        const DrawnPill p = drawn_pill();
        ASSERT_TRUE(p.found()) << "no pill drawn";
        // Guards the text checks below: with no glyph found, the inverted bounds would satisfy
        // some of them by accident.
        ASSERT_LE(p.text_min.x, p.text_max.x) << "no text in the pill";
        EXPECT_FALSE(p.clipped) << "part of the pill is clipped away";
        EXPECT_GE(p.min.x, 0) << "the pill leaves the window on the left";
        EXPECT_LE(p.max.x, c.width) << "the pill leaves the window on the right";
        EXPECT_GE(p.min.y, 52) << "the pill reaches over the tab strip";
        EXPECT_GE(p.text_min.x, p.min.x + 12) << "the text reaches the pill's left edge";
        EXPECT_LE(p.text_max.x, p.max.x - 12) << "the text reaches beyond the pill";
        EXPECT_LE(p.text_max.y, p.max.y) << "the text reaches beyond the pill";
        if (!c.chat && c.width > 1000) {
            // Centred on the view, its centre 36 points below the view's top.
            EXPECT_NEAR((p.min.x + p.max.x) / 2, c.width / 2, 1);
            EXPECT_NEAR((p.min.y + p.max.y) / 2, 52 + 36, 1);
        }
        // With the chat 300 wide, the expected centre is 490 for the 1280-point window and 160 for
        // the 620-point one.
        if (c.chat && c.width >= 600) {
            // Centred on the view beside the chat panel.
            EXPECT_NEAR((p.min.x + p.max.x) / 2, (c.width - 300) / 2, 1);
        }
    }
    entry().chat.open = false;
    ImGui::GetIO().DisplaySize = ImVec2(1280, 760);
}

TEST_F(Window, DroppedFilesAreSentInOrder) {
    // The empty path in the middle must vanish without stopping the file after it.
    h.drop({"/tmp/a.txt", "", "/tmp/b.txt"});
    frames(1);
    std::vector<std::filesystem::path> sent;
    for (const auto& c : take())
        if (const auto* f = std::get_if<command::SendFile>(&c)) sent.push_back(f->path);
    EXPECT_EQ(sent, (std::vector<std::filesystem::path>{"/tmp/a.txt", "/tmp/b.txt"}));
}

TEST_F(Window, DragHintOnlyOverThePictureWhileFilesAreOverTheWindow) {
    constexpr const char* hint = "Göndermek için dosyayı bırakın";
    frames(1);
    EXPECT_FALSE(h.find(hint).has_value());
    // The flag is set directly: files are held over the window and not dropped.
    h.gui().files_over = true;
    frames(1);
    EXPECT_TRUE(h.find(hint).has_value());
    // The progress card stands alone: no picture, no hint, nothing taken.
    entry().status = app::session_status::Reconnecting{1};
    frames(1);
    EXPECT_FALSE(h.find(hint).has_value());
    entry().status = app::session_status::Connected{};
    h.gui().files_over = false;
    frames(1);
    EXPECT_FALSE(h.find(hint).has_value());
}

TEST_F(Window, ChatSendsTheTrimmedWordAndKeepsTheFocus) {
    entry().chat.open = true;
    frames(2);
    EXPECT_TRUE(h.find("Henüz mesaj yok.").has_value());
    ASSERT_TRUE(h.type_into("Mesaj yazın", " word ", drawer()));
    // The draft has a space at both ends. Enter sends the trimmed word, adds it to the lines as
    // the user's own without waiting for the other side, and empties the field.
    h.press(Key::Enter, drawer());
    frames(1);
    EXPECT_EQ(chat_sent, std::vector<std::string>{"word"});
    ASSERT_FALSE(entry().chat.lines.empty());
    EXPECT_TRUE(entry().chat.lines.back().mine);
    EXPECT_EQ(entry().chat.lines.back().text, "word");
    EXPECT_EQ(entry().chat.input, "");
    EXPECT_TRUE(app::session_ui::text_field_has_keyboard()) << "the field keeps the keyboard";
    EXPECT_TRUE(h.find("word").has_value());
    // Enter in the empty field sends nothing.
    h.press(Key::Enter, drawer());
    frames(1);
    EXPECT_EQ(chat_sent.size(), 1u);
    EXPECT_EQ(entry().chat.lines.size(), 1u);
}

TEST_F(Window, ChatInputStopsAtTwoThousandCharacters) {
    entry().chat.open = true;
    frames(2);
    ASSERT_TRUE(h.click("Mesaj yazın", drawer()));
    std::string many;
    // Each "ğ" takes two bytes in UTF-8, so a limit on bytes would stop at half as many. 2010 are
    // typed and 2000 stay.
    for (int i = 0; i < 2010; ++i) many += "ğ";
    h.type(many, drawer());
    frames(1);
    EXPECT_EQ(app::session_ui::count_chars(entry().chat.input), 2000u);
}

TEST_F(Window, TypingInTheChatSendsNoKeysWhilePointerMovesPass) {
    entry().chat.open = true;
    frames(2);
    ASSERT_TRUE(h.click("Mesaj yazın", drawer()));
    // Clicking into the field moved the pointer and may have sent input; that is discarded so the
    // check below covers the typing alone.
    take();
    // A plain letter with its text and a Ctrl shortcut are both tried, as either could slip past
    // the field as key events.
    h.key(Key::A, true);
    h.text("a");
    h.key(Key::A, false);
    h.key(Key::LeftCtrl, true, {.ctrl = true});
    h.key(Key::C, true, {.ctrl = true});
    frames(1);
    h.key(Key::C, false, {.ctrl = true});
    h.key(Key::LeftCtrl, false, {});
    h.move_mouse(ImVec2(300, 300));
    frames(1);
    const auto inputs = inputs_of(take());
    // Without this the loop would pass on an empty list, even if pointer moves were held back
    // along with the keys.
    ASSERT_FALSE(inputs.empty());
    for (const auto& e : inputs) EXPECT_TRUE(std::holds_alternative<ex::Move>(e));
}

TEST_F(Window, ChangingTabsReleasesWhatIsHeld) {
    add_session("987654321");
    // add_session left the new session focused. This is the call draw makes when a tab is chosen;
    // with true and 0 the first session gets the input again.
    app::apply_quality_presets(*app, true, 0);
    frames(2);
    take(0);
    h.move_mouse(ImVec2(300, 300));
    h.key(Key::LeftCtrl, true, {.ctrl = true});
    h.mouse_button(PointerButton::Primary, true);
    frames(1);
    const auto down = inputs_of(take(0));
    // x is (300 - 10.7) * 720 / 708 = 294 and y is (300 - 52) * 720 / 708 = 252. The move comes
    // first, so the button goes down at the new place.
    EXPECT_EQ(down, (std::vector<ex::InputEvent>{ex::Move{294, 252}, ex::Key{ctl, true}, ex::Button{1, true}}))
        << "the picture is 1258.7 x 708 from x 10.7, scaled by 720 / 708";
    // The other tab is chosen while Ctrl and the button are held.
    h.mouse_button(PointerButton::Primary, false);
    frames(1);
    take(0);
    // Ctrl is reported down again just before the tab is clicked, and the test does not release it
    // afterwards.
    h.key(Key::LeftCtrl, true, {.ctrl = true});
    ASSERT_TRUE(click("987 654 321"));
    EXPECT_EQ(app->focused_session, std::optional<std::size_t>(1));
    // The key-up can therefore come from the change of tab alone. It must go to the session being
    // left, whose remote side would otherwise keep Ctrl held.
    const auto ups = keys_of(take(0));
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(ups.back(), (ex::Key{ctl, false}));
    EXPECT_FALSE(entry(0).input.ctrl);
}

TEST_F(Window, TabCrossAsksToDisconnect) {
    // draw answers the cross by sending Disconnect and leaves the session in the list, so the
    // strip is still there for the click on the home tab.
    ASSERT_TRUE(click("× 123 456 789"));
    bool disconnect = false;
    for (const auto& c : take()) disconnect |= std::holds_alternative<command::Disconnect>(c);
    EXPECT_TRUE(disconnect);
    ASSERT_TRUE(click("Ana sayfa"));
    EXPECT_FALSE(app->focused_session.has_value());
}

// A picker that stays open until the test lets it answer.
class HeldPicker final : public platform::FilePicker {
public:
    // Called away from the thread that draws the frames. It announces that it is open and then
    // waits for release, at most ten seconds, so a test that fails early does not leave it blocked
    // for good.
    std::vector<std::filesystem::path> pick_files(const std::vector<platform::FileFilter>& filters) override {
        std::unique_lock lock(mutex_);
        opened_ = true;
        filters_ = filters;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
        return {"/tmp/one.bin", "/tmp/two.bin", "/tmp/three.bin"};
    }
    // The predicate makes the order harmless: if the picker opened before this call, it returns at
    // once. False means five seconds passed without it.
    bool wait_opened() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return opened_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns a copy made under the lock, since pick_files writes the field from another thread.
    std::vector<platform::FileFilter> filters() {
        std::lock_guard lock(mutex_);
        return filters_;
    }

private:
    std::vector<platform::FileFilter> filters_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool opened_ = false;
    bool released_ = false;
};

TEST_F(Window, FilePickerRunsBesideTheFrames) {
    auto picker = std::make_shared<HeldPicker>();
    app::session::set_session_file_picker(picker);
    ASSERT_TRUE(click("Dosya gönder"));
    // Reached with the picker still held, which shows that the click itself did not wait for it.
    ASSERT_TRUE(picker->wait_opened());
    // The dialog offers the one filter "All Files" ("*.*").
    EXPECT_EQ(picker->filters(), (std::vector<platform::FileFilter>{{"All Files", "*.*"}}));
    // The dialog is open and the frames go on; the session still gets input meanwhile.
    const auto start = std::chrono::steady_clock::now();
    // Real time is measured here because the picker blocks in real time; the manual clock stands
    // still. Frames that waited for the picker would take its ten seconds and break the limit of
    // five.
    h.move_mouse(ImVec2(300, 300));
    frames(20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(inputs_of(take()).empty());
    // A consent request arriving meanwhile shows and is answered.
    app->pending_request = app::PendingRequest{"111222333", std::nullopt, app->now() + std::chrono::seconds(30)};
    frames(3);
    ASSERT_TRUE(click("İzin ver"));
    // draw stores the answer and clears the request, so one click gives one answer.
    EXPECT_EQ(consent_answers, std::vector<app::ConsentAnswer>{app::ConsentAnswer::Allow});
    picker->release();
    std::vector<std::filesystem::path> sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The paths arrive from another thread at an unknown moment, so the channel is polled until
    // three have come or five seconds are over. No frame is drawn in this loop: the commands must
    // reach the channel without one.
    while (sent.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& c : take())
            if (const auto* f = std::get_if<command::SendFile>(&c)) sent.push_back(f->path);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sent, (std::vector<std::filesystem::path>{"/tmp/one.bin", "/tmp/two.bin", "/tmp/three.bin"}));
}

TEST_F(Window, FullScreenToggle) {
    ASSERT_TRUE(click("Tam ekran"));
    EXPECT_TRUE(entry().fullscreen);
    // Guards the call to back below, which needs at least one command.
    ASSERT_FALSE(h.gui().commands.empty());
    EXPECT_EQ(h.gui().commands.back(), app::toolkit::WindowCommand::FullScreenOn);
    // The same label switches back. The entry's flag and the command to the window must change
    // together, on the way in and on the way out.
    ASSERT_TRUE(click("Tam ekran"));
    EXPECT_FALSE(entry().fullscreen);
    EXPECT_EQ(h.gui().commands.back(), app::toolkit::WindowCommand::FullScreenOff);
}

}  // namespace
}  // namespace session_test
