// Pictures of the session window in a real window (written to the build folder and looked at by
// eye): tabs and bar, the open menu, fitted and 1:1 pictures, the progress card, transfer rows with
// a notice, the notice over a chat that takes the window, the chat with both bubble kinds, hover
// texts of the bar and of the menu.
#include <imgui_internal.h>

#include <X11/keysym.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/screens/session_window/chat_window.hpp"
#include "app/screens/session_window/session_tabs.hpp"
#include "app/screens/session_window/session_view.hpp"
#include "app/session_pump.hpp"
#include "app/sessions/view_logic.hpp"
#include "app/theme/widgets.hpp"
#include "app/theme/layout.hpp"
#include "tests/app_session_ui/view_window.hpp"

#ifndef TAVRUNE_SESSION_SHOTS_DIR
#define TAVRUNE_SESSION_SHOTS_DIR "session-shots"
#endif

namespace view_window {
namespace {

using core::viewer::ViewerCommand;
namespace command = core::viewer::command;

// A made-up remote desktop: a blue gradient, a taskbar and two windows.
std::vector<std::uint8_t> desktop(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &p[(static_cast<std::size_t>(y) * w + x) * 4];
            px[0] = static_cast<std::uint8_t>(20 + 40 * y / h);
            px[1] = static_cast<std::uint8_t>(60 + 80 * y / h);
            px[2] = static_cast<std::uint8_t>(140 + 100 * x / w);
            px[3] = 255;
            const bool taskbar = y > h - h / 18;
            const bool win1 = x > w / 10 && x < w / 2 && y > h / 8 && y < h / 2;
            const bool win2 = x > w * 2 / 5 && x < w * 9 / 10 && y > h / 3 && y < h * 4 / 5;
            const bool title = (win1 && y < h / 8 + h / 30) || (win2 && !win1 && y < h / 3 + h / 30);
            if (taskbar) px[0] = px[1] = px[2] = 30;
            if (win2 || win1) px[0] = px[1] = px[2] = 245;
            if (title) px[0] = 60, px[1] = 70, px[2] = 90;
        }
    return p;
}

// The application state with open sessions, laid out as the window frame does.
class ShotApp final : public app::toolkit::Application {
public:
    using Setup = std::function<void(app::App&, app::toolkit::Gui&)>;
    // Run in logic each frame; closes the window when it returns true.
    using Step = std::function<bool(app::App&, app::toolkit::Gui&)>;
    // `idle`: frames only when the window asks for them, as the program's idle window draws.
    ShotApp(app::toolkit::Gui& gui, const Setup& setup, bool menu_open, Step step = {}, bool idle = false)
        : menu_open_(menu_open), idle_(idle), step_(std::move(step)) {
        app_ = std::make_unique<app::App>(app::AppInit{}, gui, base::system_clock(), app::Starters{});
        setup(*app_, gui);
    }
    void logic(app::toolkit::Gui& gui) override {
        if (step_ && step_(*app_, gui)) {
            gui.command(app::toolkit::WindowCommand::Close);
            return;
        }
        if (!idle_) gui.request_repaint_after(std::chrono::milliseconds(16));
    }
    void ui(app::toolkit::Gui& gui) override {
        namespace theme = app::theme;
        app::App& a = *app_;
        if (menu_open_ && a.focused_session) {
            // The menu opens with a click on "Diğer"; its state lives in the tab panel's storage.
            pending_menu_ = true;
        }
        theme::top_panel("tabs", {.exact = 52, .background = theme::rgb(23, 21, 58), .padding = ImVec2(10, 0)}, [&] {
            if (pending_menu_ && !menu_set_) {
                const std::string key = "session_menu:" + a.sessions[*a.focused_session].target_id;
                ImGui::GetStateStorage()->SetBool(ImHashStr(key.c_str()), true);
                menu_set_ = true;
            }
            app::session::session_tabs(a, gui);
        });
        if (!a.focused_session) return;
        app::SessionEntry& e = a.sessions[*a.focused_session];
        const bool connected = std::holds_alternative<app::session_status::Connected>(e.status);
        if (connected && e.chat.open) app::session_ui::chat_panel(e.chat, gui, "viewer_chat");
        theme::central_panel("session_view", {.background = connected ? theme::palette::black : theme::rgb(23, 21, 58)},
                             [&] { app::session_ui::session_view(e, "Muhasebe PC", gui, a.now()); });
    }
    bool persist_interface() const override { return false; }
    // As the program's: the session view's black around the picture is the clear colour.
    std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }

private:
    std::unique_ptr<app::App> app_;
    bool menu_open_;
    bool idle_;
    Step step_;
    bool pending_menu_ = false;
    bool menu_set_ = false;
};

app::SessionEntry connected_entry(app::toolkit::Gui& gui, const std::string& id, int w, int h) {
    app::SessionEntry e;
    e.target_id = id;
    e.handle.commands = core::async::make_channel<ViewerCommand>().first;
    e.status = app::session_status::Connected{};
    e.remote_size = {static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
    const auto pixels = desktop(w, h);
    if (auto t = gui.load_texture(app::remote_texture_name(id), w, h, pixels, app::toolkit::TextureFilter::Linear))
        e.texture = std::move(*t);
    return e;
}

class Screenshots : public testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "no Xvfb";
        env.set("TAVRUNE_CONFIG_DIR", dir.path().string());
        env.set("TAVRUNE_SERVER", "ws://127.0.0.1:9");
        std::filesystem::create_directories(TAVRUNE_SESSION_SHOTS_DIR);
    }
    void shoot(const std::string& name, const ShotApp::Setup& setup, bool menu_open = false, int width = 1280) {
        app::toolkit::WindowOptions o;
        o.title = "Tavrune Remote";
        o.app_name = "tavrune-session-shots";
        o.width = static_cast<float>(width);
        o.height = 760;
        app::toolkit::Screenshot shot;
        o.screenshot = app::toolkit::ScreenshotRequest{12, [&](app::toolkit::Screenshot s) { shot = std::move(s); }};
        const auto st = app::toolkit::run_native(
            o, [&](app::toolkit::Gui& gui) { return std::make_unique<ShotApp>(gui, setup, menu_open); });
        ASSERT_TRUE(st) << st.error().to_string();
        ASSERT_EQ(shot.width, width);
        ASSERT_EQ(shot.height, 760);
        const auto path = std::filesystem::path(TAVRUNE_SESSION_SHOTS_DIR) / (name + ".png");
        EXPECT_TRUE(write_png(path, shot)) << path;
        // The strip's colour (23,21,58) at the top left, under the home tab's left margin.
        EXPECT_EQ(shot.rgba[(5 * static_cast<std::size_t>(width) + 3) * 4 + 0], 23);
        EXPECT_EQ(shot.rgba[(5 * static_cast<std::size_t>(width) + 3) * 4 + 2], 58);
    }
    Display display{1600, 1000};
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
};

void three_tabs(app::App& a, app::toolkit::Gui& gui) {
    a.sessions.push_back(connected_entry(gui, "123456789", 1920, 1080));
    a.sessions.back().stats = app::SessionStats{30, 2400, 38};
    a.sessions.back().recording_since = std::chrono::steady_clock::now() - std::chrono::seconds(83);
    a.sessions.back().chat.unread = 2;
    a.sessions.push_back(connected_entry(gui, "987654321", 1280, 720));
    a.sessions.back().stats = app::SessionStats{0, 0, 0};
    app::SessionEntry connecting;
    connecting.target_id = "555000111";
    connecting.handle.commands = core::async::make_channel<ViewerCommand>().first;
    a.sessions.push_back(std::move(connecting));
    a.focused_session = 0;
}

TEST_F(Screenshots, TabsBarAndFittedPicture) { shoot("tabs-and-bar", three_tabs); }

TEST_F(Screenshots, MenuOpen) {
    shoot(
        "menu-open",
        [](app::App& a, app::toolkit::Gui& gui) {
            three_tabs(a, gui);
            a.sessions[0].monitor_count = 2;
            a.sessions[0].downloads_dir = "/tmp";
        },
        true);
}

TEST_F(Screenshots, OneToOnePicture) {
    shoot("one-to-one", [](app::App& a, app::toolkit::Gui& gui) {
        three_tabs(a, gui);
        a.sessions[0].fit = false;
    });
}

TEST_F(Screenshots, ProgressCard) {
    shoot("progress-card", [](app::App& a, app::toolkit::Gui& gui) {
        three_tabs(a, gui);
        a.sessions[2].status = app::session_status::Reconnecting{2};
        a.focused_session = 2;
    });
}

TEST_F(Screenshots, TransferRowsAndNotice) {
    shoot("transfers-and-notice", [](app::App& a, app::toolkit::Gui& gui) {
        three_tabs(a, gui);
        auto& e = a.sessions[0];
        e.transfers.push_back({"teklif-2026.pdf", app::transfer_state::InProgress{}, std::nullopt, 420000, 1000000, 1, false});
        e.transfers.push_back({"ekran-görüntüsü.png", app::transfer_state::InProgress{}, std::nullopt, 0, 52000, 1000000, true});
        e.transfers.push_back({"rapor.xlsx", app::transfer_state::Done{}, a.now(), 9, 9, 2, false});
        e.transfers.push_back({"yedek.zip", app::transfer_state::Failed{"disk dolu"}, a.now(), 0, 9, 3, false});
        // Texts longer than the row: the name gives way in its middle, the status at its end.
        e.transfers.push_back({"teklif-ve-sözleşme-taslağı-2026-aralık-son-hali-imzalı-kaşeli-onaylı.pdf",
                               app::transfer_state::InProgress{}, std::nullopt, 700, 1000, 4, false});
        e.transfers.push_back({"kurulum.msi", app::transfer_state::Failed{"karşı taraf dosyayı kaydedemedi: disk dolu ve klasör salt okunur"},
                               a.now(), 0, 9, 5, false});
        // The rest of a burst of files from the host, as one row.
        std::optional<core::viewer::ViewerEnd> ended;
        app::session::apply_viewer_event(a, 0, core::viewer::event::FileBurst{9'996, 3, "/tmp"}, ended);
        // One where every file failed, and the host past what one session takes.
        app::session::apply_viewer_event(a, 0, core::viewer::event::FileBurst{0, 7, "/tmp"}, ended);
        app::session::apply_viewer_event(a, 0, core::viewer::event::FileLimit{1'000, 34'359'738'368}, ended);
        e.notice = app::SessionNotice{"Kayıt kaydedildi: /home/teknisyen/Kayıtlar/oturum-2026-12-16.mp4", a.now()};
    });
}

// A window under 600 points: the chat takes all of it, and the transfer rows stand over its foot.
TEST_F(Screenshots, TransferRowsBesideAChatThatTakesTheWindow) {
    shoot(
        "transfers-narrow-chat",
        [](app::App& a, app::toolkit::Gui& gui) {
            three_tabs(a, gui);
            auto& e = a.sessions[0];
            e.chat.open = true;
            e.chat.unread = 0;
            e.chat.lines.push_back({false, "Dosyayı gönderdim, geldi mi?"});
            e.chat.input = "Geldi, açıyorum";
            e.transfers.push_back({"teklif-2026.pdf", app::transfer_state::InProgress{}, std::nullopt, 420000, 1000000, 1, false});
            e.transfers.push_back({"ekran-görüntüsü.png", app::transfer_state::Done{}, a.now(), 9, 9, 2, true});
            e.transfers.push_back({"yedek.zip", app::transfer_state::Failed{"Alınamadı"}, a.now(), 0, 9, 3, true});
        },
        false, 500);
}

// The same narrow window with the session's notice: over the chat, whole, its text wrapped.
TEST_F(Screenshots, NoticeOverAChatThatTakesTheWindow) {
    shoot(
        "notice-narrow-chat",
        [](app::App& a, app::toolkit::Gui& gui) {
            three_tabs(a, gui);
            auto& e = a.sessions[0];
            e.chat.open = true;
            e.chat.unread = 0;
            e.chat.lines.push_back({false, "Kaydı bitirdiniz mi?"});
            e.notice = app::SessionNotice{
                "Kayıt kaydedildi: /home/teknisyen/Kayıtlar/Müşteri görüşmeleri/oturum-2026-12-16-muhasebe-şubesi.mp4", a.now()};
        },
        false, 500);
}

TEST_F(Screenshots, ChatWithBothBubbles) {
    shoot("chat", [](app::App& a, app::toolkit::Gui& gui) {
        three_tabs(a, gui);
        auto& c = a.sessions[0].chat;
        c.open = true;
        c.unread = 0;
        c.lines.push_back({false, "Merhaba, yazıcı yine çalışmıyor. Kağıt sıkışmış olabilir mi?"});
        c.lines.push_back({true, "Merhaba! Hemen bakıyorum."});
        c.lines.push_back({true, "Sürücüyü yeniden kuracağım; birkaç dakika sürebilir, ekranda pencereler açılıp kapanırsa endişelenmeyin."});
        c.lines.push_back({false, "Tamam 👍"});
        c.input = "Şimdi deneyin";
    });
}

// The hover text ImGui showed in the last frame drawn: its window's rectangle.
std::optional<app::theme::Rect> shown_tooltip() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if ((w->Flags & ImGuiWindowFlags_Tooltip) == 0 || !w->Active || w->Hidden) continue;
        return app::theme::Rect{w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)};
    }
    return std::nullopt;
}

// Pixels in the middle third of `rect`'s height (clear of rounded corners), one point in from its
// sides, in the tab strip's dark blue, the picture's blue or the disconnect button's red: what lies
// over a hover text, or shows where its box does not reach.
int foreign_pixels(const app::toolkit::Screenshot& shot, const app::theme::Rect& rect) {
    int n = 0;
    const float third = rect.height() / 3;
    for (int y = static_cast<int>(std::ceil(rect.min.y + third)); y < static_cast<int>(rect.max.y - third); ++y)
        for (int x = static_cast<int>(std::ceil(rect.min.x)) + 1; x < static_cast<int>(rect.max.x) - 1; ++x) {
            if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) continue;
            const std::uint8_t* px = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
            const bool strip = px[2] > px[0] + 20 && px[0] < 100;
            const bool danger = px[0] > 150 && px[1] < 90 && px[2] < 90;
            n += strip || danger ? 1 : 0;
        }
    return n;
}

// The pointer rests on the bar's latency figure while new figures come (the idle window draws one
// frame for them): the hover text grows with them, over every widget of the bar and whole inside
// the window. Its box once kept the width of the figures before, so the new text's end was cut off
// where the disconnect button begins, until the pointer moved.
TEST_F(Screenshots, LatencyHoverTextStaysWholeAsItsFiguresChange) {
    Input in(display.name());
    ASSERT_TRUE(in.ok());
    struct Case {
        int width;
        app::SessionStats before, after;
    };
    const Case cases[] = {{1280, {30, 35, 2}, {30, 2400, 38}},
                          {1280, {30, 35, 2}, {30, 12400, 1234}},
                          {760, {9, 8, 7}, {30, 12400, 1234}},
                          {520, {9, 8, 7}, {30, 12400, 1234}}};
    for (const Case& c : cases) {
        const std::string hover = app::session_ui::latency_hover(c.after.fps, c.after.kbps, c.after.latency_ms);
        SCOPED_TRACE(testing::Message() << c.width << " wide: " << hover);
        const std::string label = app::session_ui::latency_label(c.before.latency_ms);
        app::toolkit::WindowOptions o;
        o.title = "Tavrune Remote";
        o.app_name = "tavrune-session-shots";
        o.width = static_cast<float>(c.width);
        o.height = 760;
        std::optional<app::theme::ItemRecord> figure;
        std::optional<app::theme::Rect> tip;
        ImVec2 text{};
        app::toolkit::Screenshot shot;
        int wakes = 0, shown_at = -1, changed_at = -1;
        std::atomic<bool> stop{false};
        std::thread pump;
        app::theme::set_item_recording(true);
        const auto setup = [&](app::App& a, app::toolkit::Gui& gui) {
            a.sessions.push_back(connected_entry(gui, "168208902", 1280, 720));
            a.sessions.back().stats = c.before;
            a.focused_session = 0;
            // The event pump's wake-ups, which draw no frame by themselves.
            pump = std::thread([&stop, wake = gui.logic_wake()] {
                while (!stop) {
                    (*wake)();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        };
        const auto step = [&](app::App& a, app::toolkit::Gui& gui) {
            if (++wakes > 1500) return true;
            if (!figure) {
                for (const auto& item : app::theme::recorded_items())
                    if (item.label == label) figure = item;
                if (figure)
                    in.move(static_cast<int>((figure->min.x + figure->max.x) / 2),
                            static_cast<int>((figure->min.y + figure->max.y) / 2));
                return false;
            }
            tip = shown_tooltip();
            if (!tip) return false;
            if (shown_at < 0) shown_at = wakes;
            if (changed_at < 0 && wakes > shown_at + 5) {
                // As the pump applies a statistics event of the tab in front.
                a.sessions[0].stats = c.after;
                gui.need_frame();
                changed_at = wakes;
            }
            if (changed_at < 0 || wakes < changed_at + 10) return false;
            text = ImGui::CalcTextSize(hover.c_str());
            shot = app::toolkit::window_pixels();
            return true;
        };
        const auto st = app::toolkit::run_native(
            o, [&](app::toolkit::Gui& gui) { return std::make_unique<ShotApp>(gui, setup, false, step, true); });
        stop = true;
        if (pump.joinable()) pump.join();
        app::theme::set_item_recording(false);
        in.move(0, 0);
        ASSERT_TRUE(st) << st.error().to_string();
        ASSERT_TRUE(figure) << "the latency figure was not drawn";
        ASSERT_TRUE(tip) << "no hover text over the latency figure";
        ASSERT_GE(changed_at, 0) << "the figures did not change under the hover text";
        ASSERT_EQ(shot.width, c.width);
        const auto path = std::filesystem::path(TAVRUNE_SESSION_SHOTS_DIR) /
                          fmt::format("latency-hover-{}-{}.png", c.width, static_cast<int>(c.after.latency_ms));
        EXPECT_TRUE(write_png(path, shot)) << path;
        EXPECT_GE(tip->width(), text.x) << "the hover text is wider than its box; see " << path;
        EXPECT_GE(tip->min.x, 0) << "see " << path;
        EXPECT_GE(tip->min.y, 0) << "see " << path;
        EXPECT_LE(tip->max.x, c.width) << "the hover text leaves the window; see " << path;
        EXPECT_LE(tip->max.y, 760) << "see " << path;
        const app::theme::Rect whole{tip->min, ImVec2(tip->min.x + std::max(tip->width(), text.x), tip->max.y)};
        EXPECT_EQ(foreign_pixels(shot, whole), 0) << "the hover text does not show whole; see " << path;
    }
}

// The menu's hover texts at the window's right edge: one too wide for the room right of the pointer
// goes below it, moved left, whole inside the window and over the menu.
TEST_F(Screenshots, MenuHoverTextKeepsInsideTheWindow) {
    Input in(display.name());
    ASSERT_TRUE(in.ok());
    constexpr const char* item = "Oturumu kaydet";
    const std::string hover = "Karşı taraftan izin istenir; kayıt yalnızca bu bilgisayarda saklanır.";
    for (const int width : {1280, 1060}) {
        SCOPED_TRACE(width);
        app::toolkit::WindowOptions o;
        o.title = "Tavrune Remote";
        o.app_name = "tavrune-session-shots";
        o.width = static_cast<float>(width);
        o.height = 760;
        std::optional<app::theme::ItemRecord> line;
        std::optional<app::theme::Rect> tip;
        ImVec2 text{};
        app::toolkit::Screenshot shot;
        int frames = 0, shown_at = -1;
        bool moved = false;
        app::theme::set_item_recording(true);
        const auto setup = [](app::App& a, app::toolkit::Gui& gui) {
            a.sessions.push_back(connected_entry(gui, "168208902", 1280, 720));
            a.sessions.back().stats = app::SessionStats{30, 2400, 38};
            a.focused_session = 0;
        };
        const auto step = [&](app::App&, app::toolkit::Gui&) {
            if (++frames > 600) return true;
            if (!moved) {
                // The menu measures itself over its first frames: the pointer goes where it settles.
                std::optional<app::theme::ItemRecord> now;
                for (const auto& i : app::theme::recorded_items())
                    if (i.label == item) now = i;
                const bool settled = now && line && now->min.x == line->min.x && now->min.y == line->min.y;
                line = now;
                if (!settled || frames < 10) return false;
                in.move(static_cast<int>((line->min.x + line->max.x) / 2), static_cast<int>((line->min.y + line->max.y) / 2));
                moved = true;
                return false;
            }
            tip = shown_tooltip();
            if (!tip) return false;
            if (shown_at < 0) shown_at = frames;
            if (frames < shown_at + 5) return false;
            text = ImGui::CalcTextSize(hover.c_str());
            shot = app::toolkit::window_pixels();
            return true;
        };
        const auto st = app::toolkit::run_native(
            o, [&](app::toolkit::Gui& gui) { return std::make_unique<ShotApp>(gui, setup, true, step); });
        app::theme::set_item_recording(false);
        in.move(0, 0);
        ASSERT_TRUE(st) << st.error().to_string();
        ASSERT_TRUE(line) << "the menu did not open";
        ASSERT_TRUE(tip) << "no hover text over the menu line";
        ASSERT_EQ(shot.width, width);
        const auto path = std::filesystem::path(TAVRUNE_SESSION_SHOTS_DIR) / fmt::format("menu-hover-{}.png", width);
        EXPECT_TRUE(write_png(path, shot)) << path;
        EXPECT_GE(tip->width(), text.x) << "see " << path;
        EXPECT_GE(tip->min.x, 0) << "see " << path;
        EXPECT_LE(tip->max.x, width) << "the hover text leaves the window; see " << path;
        EXPECT_LE(tip->max.y, 760) << "see " << path;
        EXPECT_GT(tip->min.y, (line->min.y + line->max.y) / 2) << "not below the pointer; see " << path;
        EXPECT_EQ(foreign_pixels(shot, *tip), 0) << "the hover text does not show whole; see " << path;
    }
}

// The columns of `rect` (window points, one pixel each) that hold something darker than the field's
// fill: the first and one past the last; none when the field shows nothing.
std::optional<std::pair<int, int>> drawn_columns(const app::toolkit::Screenshot& shot, ImVec2 min, ImVec2 max) {
    std::optional<std::pair<int, int>> span;
    for (int y = static_cast<int>(min.y) + 2; y < static_cast<int>(max.y) - 2; ++y) {
        for (int x = static_cast<int>(min.x); x < static_cast<int>(max.x); ++x) {
            if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) continue;
            const std::uint8_t* px = &shot.rgba[(static_cast<std::size_t>(y) * shot.width + x) * 4];
            if (px[0] > 200 && px[1] > 200 && px[2] > 200) continue;
            if (!span) span = std::pair{x, x + 1};
            span->first = std::min(span->first, x);
            span->second = std::max(span->second, x + 1);
        }
    }
    return span;
}

// A message much longer than the chat field, pasted and sent with Enter: the emptied field shows
// its hint "Mesaj yazın" whole, from its start, not scrolled away with the sent text.
TEST_F(Screenshots, ChatFieldShowsItsWholeHintAfterALongMessageIsSent) {
    Input in(display.name());
    ASSERT_TRUE(in.ok());
    std::string message;
    while (message.size() < 600) message += "Yazıcının sürücüsünü kaldırıp yeniden kuruyorum, ekran birkaç kez kararabilir. ";
    app::toolkit::WindowOptions o;
    o.title = "Tavrune Remote";
    o.app_name = "tavrune-chat-hint-test";
    o.width = 900;
    o.height = 600;
    std::optional<app::theme::ItemRecord> field;
    std::thread hands;
    std::atomic<bool> typed{false};
    int sent_at = -1;
    app::toolkit::Screenshot shot;
    std::vector<std::string> sent;
    app::theme::set_item_recording(true);
    const auto done = run_view(
        o,
        [&](app::toolkit::Gui& gui, ViewState& s) {
            for (const auto& item : app::theme::recorded_items())
                if (item.label == "Mesaj yazın") field = item;
            if (s.frame == 10) {
                ASSERT_TRUE(field);
                gui.set_clipboard_text(message);
                const int x = static_cast<int>((field->min.x + field->max.x) / 2);
                const int y = static_cast<int>((field->min.y + field->max.y) / 2);
                hands = std::thread([&, x, y] {
                    in.move(x, y);
                    in.button(1, true);
                    in.button(1, false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    in.key(in.keycode_of(XK_Control_L), true);
                    in.key(in.keycode_of(XK_v), true);
                    in.key(in.keycode_of(XK_v), false);
                    in.key(in.keycode_of(XK_Control_L), false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    in.key(in.keycode_of(XK_Return), true);
                    in.key(in.keycode_of(XK_Return), false);
                    typed = true;
                });
            }
            if (typed && sent_at < 0 && !s.entry.chat.lines.empty() && s.entry.chat.input.empty()) sent_at = s.frame;
            // The field has taken the focus back and drawn itself a few times since.
            if (sent_at >= 0 && s.frame > sent_at + 15) {
                shot = app::toolkit::window_pixels();
                s.done = true;
            }
        },
        std::chrono::seconds(30),
        [&](app::toolkit::Gui& gui, ViewState& s) {
            s.entry.chat.open = true;
            if (auto text = app::session_ui::chat_panel(s.entry.chat, gui, "viewer_chat")) sent.push_back(*text);
        });
    if (hands.joinable()) hands.join();
    app::theme::set_item_recording(false);
    ASSERT_TRUE(done);
    ASSERT_EQ(sent.size(), 1u) << "the pasted message was not sent";
    EXPECT_EQ(sent[0], app::session_ui::trim_message(message));
    ASSERT_TRUE(field);
    ASSERT_GT(shot.width, 0);
    const auto path = std::filesystem::path(TAVRUNE_SESSION_SHOTS_DIR) / "chat-hint-after-long-message.png";
    EXPECT_TRUE(write_png(path, shot)) << path;
    const auto span = drawn_columns(shot, field->min, field->max);
    ASSERT_TRUE(span) << "the empty field shows no hint; see " << path;
    const float hint_width = app::theme::text_size(app::theme::font(app::theme::Family::Proportional, 15), "Mesaj yazın").x;
    EXPECT_LE(span->first - field->min.x, 3) << "the hint does not start at the field's start; see " << path;
    EXPECT_GE(span->second - span->first, 0.9f * hint_width) << "only part of the hint shows; see " << path;
}

}  // namespace
}  // namespace view_window
