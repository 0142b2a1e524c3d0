// The session window drawing only what its pictures change: in a real window on the software
// rasteriser, the same scripted pictures and widgets drawn by the window as it is (boxes where
// only the picture changed) and by one whose GL stack keeps no back buffer (every frame whole)
// show the same pixels after every step, 1:1 and fitted, with widgets over the picture; and while
// a window of another client covers the picture and has the focus, and after it went.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/session_window/session_view.hpp"
#include "app/session_pump.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"
#include "tests/app_session_ui/view_window.hpp"

namespace {

using app::toolkit::DrawnFrame;
using core::record::PixelRect;
using core::record::PictureUpdate;

struct Script {
    std::uint32_t width = 0, height = 0;  // the remote picture
    bool fit = true;
    bool widgets = false;  // a notice, a transfer row, a window and the waiting overlay over the picture
};

// The picture of step k: a pattern that moves with k where it changed (the pixels of each changed
// rectangle depend on k, the rest stays).
std::uint8_t shade(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
    return static_cast<std::uint8_t>((x * 7 + y * 13 + k * 61) ^ (x / 9 * 31));
}

PictureUpdate update_of(const Script& s, std::uint32_t k, const std::vector<PixelRect>& rects) {
    PictureUpdate u;
    u.width = s.width;
    u.height = s.height;
    for (const auto& r : rects) {
        core::record::PicturePatch p{r, std::vector<std::uint8_t>(static_cast<std::size_t>(r.area()) * 4)};
        for (std::uint32_t y = 0; y < r.height; ++y)
            for (std::uint32_t x = 0; x < r.width; ++x) {
                std::uint8_t* px = &p.pixels[(std::size_t{y} * r.width + x) * 4];
                px[0] = shade(r.x + x, r.y + y, k);
                px[1] = shade(r.y + y, r.x + x, k + 1);
                px[2] = static_cast<std::uint8_t>(k * 40);
                px[3] = 255;
            }
        u.patches.push_back(std::move(p));
    }
    return u;
}

// The steps: the whole picture twice (the view settles its layout around a new picture), then
// changes at its corners and edges, across the widgets, several at once, a single pixel; some of
// them out of sight at 1:1.
std::vector<std::vector<PixelRect>> steps_for(const Script& s) {
    const std::uint32_t w = s.width, h = s.height;
    return {
        {PixelRect{0, 0, w, h}},
        {PixelRect{0, 0, w, h}},
        {PixelRect{0, 0, 32, 32}},
        {PixelRect{w - 32, h - 32, 32, 32}},
        {PixelRect{w / 2, 0, 64, 32}, PixelRect{0, h / 2, 32, h / 4}},
        {PixelRect{32, h - 64, w - 64, 32}},
        {PixelRect{w / 3, h / 3, 1, 1}},
        {PixelRect{0, 32, w, 64}},
        {PixelRect{w - 96, 0, 96, h}},
    };
}

struct Shots {
    std::vector<app::toolkit::Screenshot> shots;  // after each step's frame
    std::vector<DrawnFrame> drawn;
    int unchanged_frames = 0;  // pictures that changed nothing and still gave the window something
};

class ScriptApp final : public app::toolkit::Application {
public:
    ScriptApp(app::toolkit::Gui& gui, const Script& script, Shots& run) : gui_(gui), script_(script), run_(run) {
        app::theme::apply_style();
        auto [tx, rx] = core::async::make_channel<core::viewer::ViewerCommand>();
        entry_.target_id = "123456789";
        entry_.handle.commands = std::move(tx);
        commands_ = std::move(rx);
        entry_.status = app::session_status::Connected{};
        entry_.fit = script.fit;
        if (script.widgets) {
            entry_.notice = app::SessionNotice{"Kayıt başladı.", std::chrono::steady_clock::now()};
            entry_.transfers.push_back(app::TransferRow{"rapor.pdf", app::transfer_state::InProgress{}, std::nullopt,
                                                        40, 100, 1, false});
            entry_.stats = app::SessionStats{0, 0, 0};  // the waiting overlay over everything
        }
        steps_ = steps_for(script);
    }
    void logic(app::toolkit::Gui& gui) override {
        while (commands_.try_recv()) {
        }
        applied_ = false;
        if (++frames_ < 6 || waiting_ || next_ >= steps_.size()) {
            if (next_ >= steps_.size() && !waiting_) gui.command(app::toolkit::WindowCommand::Close);
            if (frames_ < 6) gui.request_repaint();
            return;
        }
        // What the session pump does with a picture taken from the slot.
        if (entry_.picture.apply(update_of(script_, static_cast<std::uint32_t>(next_), steps_[next_])))
            for (const auto& r : steps_[next_]) entry_.unshown.add(r);
        (void)app::session::show_newest_picture(entry_, gui);
        applied_ = true;
        waiting_ = true;
        gui.request_repaint();
    }
    void ui(app::toolkit::Gui& gui) override {
        app::theme::central_panel("session_view", {.background = app::theme::palette::black}, [&] {
            app::session_ui::session_view(entry_, "Test", gui, std::chrono::steady_clock::now());
        });
        if (script_.widgets) {
            ImGui::SetNextWindowPos(ImVec2(60, 90));
            ImGui::SetNextWindowSize(ImVec2(180, 70));
            ImGui::Begin("over the picture", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::TextUnformatted("Bir pencere");
            ImGui::End();
        }
    }
    // After each frame was shown: the pixels of a step's frame are kept.
    void shown(DrawnFrame drawn) {
        if (!applied_) return;
        run_.shots.push_back(app::toolkit::window_pixels());
        run_.drawn.push_back(drawn);
        applied_ = false;
        waiting_ = false;
        ++next_;
        gui_.request_repaint();
    }
    void on_exit() override { entry_.texture.reset(); }
    bool persist_interface() const override { return false; }
    std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }

private:
    app::toolkit::Gui& gui_;
    Script script_;
    Shots& run_;
    app::SessionEntry entry_;
    core::async::Receiver<core::viewer::ViewerCommand> commands_;
    std::vector<std::vector<PixelRect>> steps_;
    std::size_t next_ = 0;
    int frames_ = 0;
    bool applied_ = false, waiting_ = false;
};

Shots run_script(const Script& script, bool whole_frames) {
    Shots run;
    app::toolkit::WindowOptions o;
    o.title = "Tavrune Remote";
    o.app_name = "partial-draw-test";
    o.width = 640;
    o.height = 420;
    o.whole_frames = whole_frames;
    ScriptApp* app = nullptr;
    o.frame_drawn = [&](DrawnFrame d) {
        if (app) app->shown(d);
    };
    const auto st = app::toolkit::run_native(o, [&](app::toolkit::Gui& gui) {
        auto a = std::make_unique<ScriptApp>(gui, script, run);
        app = a.get();
        return a;
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().to_string());
    return run;
}

std::size_t count(const std::vector<DrawnFrame>& v, DrawnFrame d) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), d)); }

// The first pixel where two pictures differ, as a text; empty when they are the same.
std::string first_difference(const app::toolkit::Screenshot& a, const app::toolkit::Screenshot& b) {
    if (a.width != b.width || a.height != b.height) return "sizes differ";
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) + x) * 4;
            if (std::memcmp(&a.rgba[i], &b.rgba[i], 3) != 0)
                return "pixel " + std::to_string(x) + "," + std::to_string(y);
        }
    return {};
}

TEST(PartialDrawWindow, DrawingOnlyWhatChangedShowsThePixelsOfDrawingEverything) {
    view_window::Display display(800, 600);
    ASSERT_TRUE(display.ok());
    const Script scripts[] = {
        {900, 700, false, false},  // 1:1, larger than the view: it scrolls, the rest is clipped
        {900, 700, false, true},
        {200, 120, true, false},   // fitted: scaled up, filtered
        {1600, 900, true, true},   // fitted: scaled down, widgets over it
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << (s.fit ? " fit" : " 1:1")
                                        << (s.widgets ? " with widgets" : ""));
        const Shots parts = run_script(s, false);
        const Shots whole = run_script(s, true);
        const std::size_t steps = steps_for(s).size();
        ASSERT_EQ(parts.shots.size(), steps);
        ASSERT_EQ(whole.shots.size(), steps);
        // A stack that keeps nothing draws every frame whole; this one, once the view has settled,
        // only the boxes the changes reach (nothing for those out of sight).
        EXPECT_EQ(count(whole.drawn, DrawnFrame::Whole), steps);
        EXPECT_EQ(std::count(parts.drawn.begin() + 2, parts.drawn.end(), DrawnFrame::Whole), 0);
        EXPECT_GE(count(parts.drawn, DrawnFrame::Boxes), 4u);

        for (std::size_t i = 0; i < steps; ++i) {
            ASSERT_GT(parts.shots[i].width, 0);
            EXPECT_EQ(first_difference(parts.shots[i], whole.shots[i]), "") << "step " << i;
        }
    }
}

// A picture shown, then a window of another client opened over it with the focus: changes beside
// it, unchanged pictures (no frame), a change under it; then the window goes and the system
// hands the uncovered part back to the program to draw.
class CoverApp final : public app::toolkit::Application {
public:
    CoverApp(const std::string& display, Shots& run) : display_(display), run_(run) {
        app::theme::apply_style();
        auto [tx, rx] = core::async::make_channel<core::viewer::ViewerCommand>();
        entry_.target_id = "123456789";
        entry_.handle.commands = std::move(tx);
        commands_ = std::move(rx);
        entry_.status = app::session_status::Connected{};
        entry_.fit = true;
    }
    void logic(app::toolkit::Gui& gui) override {
        while (commands_.try_recv()) {
        }
        if (++frames_ < 6) {
            gui.request_repaint();
            return;
        }
        if (waiting_) return;
        const Script s{kWidth, kHeight, true, false};
        const PixelRect whole{0, 0, kWidth, kHeight};
        switch (step_) {
        case 0:
        case 1:
            show(gui, update_of(s, 0, {whole}), {whole});
            break;
        case 2:
            cover_ = std::make_unique<view_window::Cover>(display_, 150, 100, 300, 200);
            show(gui, update_of(s, 2, {PixelRect{0, 0, 64, 64}}), {PixelRect{0, 0, 64, 64}});
            break;
        case 3:
            // Pictures that change nothing: no frame.
            for (int i = 0; i < 5; ++i) {
                (void)entry_.picture.apply(update_of(s, 3, {}));
                if (app::session::show_newest_picture(entry_, gui)) ++run_.unchanged_frames;
            }
            show(gui, update_of(s, 4, {PixelRect{kWidth - 64, kHeight - 64, 64, 64}}),
                 {PixelRect{kWidth - 64, kHeight - 64, 64, 64}});
            break;
        case 4:
            show(gui, update_of(s, 5, {PixelRect{kWidth / 2, kHeight / 2, 96, 64}}),
                 {PixelRect{kWidth / 2, kHeight / 2, 96, 64}});
            break;
        case 5:
            // Nothing asks for a frame but the system's word that the window must be drawn again.
            cover_.reset();
            waiting_ = true;
            shoot_ = true;
            skip_ = true;  // the frame already asked for, drawn before the word can come
            break;
        default:
            gui.command(app::toolkit::WindowCommand::Close);
        }
    }
    void ui(app::toolkit::Gui& gui) override {
        app::theme::central_panel("session_view", {.background = app::theme::palette::black}, [&] {
            app::session_ui::session_view(entry_, "Test", gui, std::chrono::steady_clock::now());
        });
    }
    void shown(DrawnFrame drawn, app::toolkit::Gui& gui) {
        if (!shoot_ || std::exchange(skip_, false)) return;
        run_.shots.push_back(app::toolkit::window_pixels());
        run_.drawn.push_back(drawn);
        shoot_ = false;
        waiting_ = false;
        ++step_;
        gui.request_repaint();
    }
    void on_exit() override {
        cover_.reset();
        entry_.texture.reset();
    }
    bool persist_interface() const override { return false; }
    std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }

    static constexpr std::uint32_t kWidth = 1600, kHeight = 900;

private:
    void show(app::toolkit::Gui& gui, const PictureUpdate& u, const std::vector<PixelRect>& rects) {
        if (entry_.picture.apply(u))
            for (const auto& r : rects) entry_.unshown.add(r);
        (void)app::session::show_newest_picture(entry_, gui);
        waiting_ = true;
        shoot_ = true;
        gui.request_repaint();
    }
    std::string display_;
    Shots& run_;
    app::SessionEntry entry_;
    core::async::Receiver<core::viewer::ViewerCommand> commands_;
    std::unique_ptr<view_window::Cover> cover_;
    int frames_ = 0, step_ = 0;
    bool waiting_ = false, shoot_ = false, skip_ = false;
};

TEST(PartialDrawWindow, PictureStaysDrawnBesideAnotherWindowWithTheFocusAndWholeOnceItGoes) {
    view_window::Display display(800, 600);
    ASSERT_TRUE(display.ok());
    auto run = [&](bool whole_frames) {
        Shots shots;
        app::toolkit::WindowOptions o;
        o.title = "Tavrune Remote";
        o.app_name = "partial-draw-test";
        o.width = 640;
        o.height = 420;
        o.whole_frames = whole_frames;
        CoverApp* app = nullptr;
        app::toolkit::Gui* gui = nullptr;
        o.frame_drawn = [&](DrawnFrame d) {
            if (app) app->shown(d, *gui);
        };
        const auto st = app::toolkit::run_native(o, [&](app::toolkit::Gui& g) {
            auto a = std::make_unique<CoverApp>(display.name(), shots);
            app = a.get();
            gui = &g;
            return a;
        });
        EXPECT_TRUE(st) << (st ? "" : st.error().to_string());
        return shots;
    };
    const Shots parts = run(false);
    const Shots whole = run(true);
    ASSERT_EQ(parts.shots.size(), 6u);
    ASSERT_EQ(whole.shots.size(), 6u);
    EXPECT_EQ(parts.unchanged_frames, 0);
    // Beside the other window only boxes are drawn; the uncovered window is drawn whole.
    EXPECT_EQ(parts.drawn[2], DrawnFrame::Boxes);
    EXPECT_EQ(parts.drawn[5], DrawnFrame::Whole);
    for (std::size_t i = 0; i < parts.shots.size(); ++i) {
        ASSERT_GT(parts.shots[i].width, 0);
        EXPECT_EQ(first_difference(parts.shots[i], whole.shots[i]), "") << "step " << i;
    }
    // Beside the other window the picture shows its change at its top left corner.
    bool changed = false;
    for (int y = 0; y < 100 && !changed; ++y)
        for (int x = 0; x < 40 && !changed; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * parts.shots[2].width + x) * 4;
            changed = std::memcmp(&parts.shots[1].rgba[i], &parts.shots[2].rgba[i], 3) != 0;
        }
    EXPECT_TRUE(changed);
    // Where the other window was, the picture shows again: nothing of its green stays.
    const auto& after = parts.shots[5];
    std::size_t green = 0;
    for (int y = 100; y < 300; ++y)
        for (int x = 150; x < 450; ++x) {
            const std::uint8_t* px = &after.rgba[(static_cast<std::size_t>(y) * after.width + x) * 4];
            green += px[0] == 0 && px[1] == 255 && px[2] == 0;
        }
    EXPECT_EQ(green, 0u);
}

}  // namespace
