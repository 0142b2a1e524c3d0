// The support queue in a real window (a picture written to the build folder and looked at by eye):
// a customer's note of 500 characters is drawn whole, wrapped left of "Üstlen ve bağlan", the
// button centred beside the card's texts, and the card as high as those texts.
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/screens/account_pages/queue_page.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/widgets.hpp"
#include "app/toolkit/native.hpp"
#include "app/toolkit/text_bounds.hpp"
#include "base/clock.hpp"
#include "tests/support/test_support.hpp"

#ifndef TAVRUNE_PAGES_SHOTS_DIR
#define TAVRUNE_PAGES_SHOTS_DIR "pages-shots"
#endif

namespace {

namespace fs = std::filesystem;
using app::theme::ItemRecord;
using app::toolkit::Screenshot;

bool write_png(const fs::path& path, const Screenshot& shot) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width), static_cast<png_uint_32>(shot.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < shot.height; ++y)
        png_write_row(png, const_cast<png_bytep>(shot.rgba.data() + static_cast<std::size_t>(y) * shot.width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

struct Drawn {
    Screenshot shot;
    std::vector<ItemRecord> items;
};

// The queue page over an App of its own, as the main window's page area holds it; after a few
// frames the window's pixels and the labels of its last frame.
class QueueWindow final : public app::toolkit::Application {
public:
    QueueWindow(app::toolkit::Gui& gui, std::vector<core::account::SupportRequest> queue, Drawn& out) : out_(out) {
        app_ = std::make_unique<app::App>(app::AppInit{}, gui, base::system_clock(), app::Starters{});
        app_->account_ui.queue = std::move(queue);
    }
    void logic(app::toolkit::Gui& gui) override {
        if (++frames_ > 8) {
            out_.items = app::theme::recorded_items();
            out_.shot = app::toolkit::window_pixels();
            gui.command(app::toolkit::WindowCommand::Close);
            return;
        }
        gui.request_repaint_after(std::chrono::milliseconds(16));
    }
    void ui(app::toolkit::Gui& gui) override {
        app::theme::central_panel("page", {.background = app::theme::palette::panel, .padding = ImVec2(32, 24)},
                                  [&] { app::queue_page(*app_, gui); });
    }
    bool persist_interface() const override { return false; }

private:
    std::unique_ptr<app::App> app_;
    Drawn& out_;
    int frames_ = 0;
};

const std::uint8_t* pixel(const Screenshot& s, int x, int y) {
    return &s.rgba[(static_cast<std::size_t>(y) * s.width + x) * 4];
}
bool white(const std::uint8_t* p) { return p[0] > 250 && p[1] > 250 && p[2] > 250; }
bool accent(const std::uint8_t* p) { return std::abs(p[0] - 91) < 12 && std::abs(p[1] - 61) < 12 && std::abs(p[2] - 245) < 12; }

std::optional<ItemRecord> item(const Drawn& d, std::string_view label) {
    for (const auto& i : d.items)
        if (i.label == label) return i;
    return std::nullopt;
}

TEST(QueueWindow, AFiveHundredCharacterNoteIsWrappedWholeBesideTheCentredButton) {
    testsupport::XvfbServer x(1280, 800);
    if (!x.ok()) GTEST_SKIP() << "no Xvfb";
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    env.set("DISPLAY", x.display()).set("TAVRUNE_CONFIG_DIR", dir.path().string()).set("TAVRUNE_SERVER", "ws://127.0.0.1:9");
    std::string note;
    while (app::toolkit::char_count(note) < 500)
        note += "Yazıcı sabahtan beri çıktı vermiyor; öğleden sonra kimse olmayacak, parolayı Şükrü Bey'den alın. ";
    note.resize(app::toolkit::prefix_bytes(note, 500));
    ASSERT_EQ(app::toolkit::char_count(note), 500u);
    const std::int64_t now = base::system_clock().unix_seconds();
    std::vector<core::account::SupportRequest> queue = {
        {"r1", "482913075", "Ayşe Yılmaz", note, now - 420, std::nullopt},
        {"r2", "719204386", "Bora Kaya", "Yazıcı çıktı vermiyor", now - 30, std::nullopt}};

    Drawn drawn;
    app::toolkit::WindowOptions o;
    o.title = "Tavrune Remote";
    o.app_name = "tavrune-queue-window-test";
    o.width = 1000;
    o.height = 700;
    app::theme::set_item_recording(true);
    const auto st = app::toolkit::run_native(
        o, [&](app::toolkit::Gui& gui) { return std::make_unique<QueueWindow>(gui, queue, drawn); });
    app::theme::set_item_recording(false);
    ASSERT_TRUE(st) << st.error().to_string();
    ASSERT_EQ(drawn.shot.width, 1000);
    fs::create_directories(TAVRUNE_PAGES_SHOTS_DIR);
    const fs::path path = fs::path(TAVRUNE_PAGES_SHOTS_DIR) / "queue-note-500.png";
    EXPECT_TRUE(write_png(path, drawn.shot)) << path;
    const Screenshot& shot = drawn.shot;

    const auto name = item(drawn, "Ayşe Yılmaz");
    const auto shown = item(drawn, note);
    const auto id = item(drawn, "482 913 075");
    std::optional<ItemRecord> button;
    for (const auto& i : drawn.items)
        if (i.label == "Üstlen ve bağlan" && name && i.min.y < id->max.y && i.max.y > name->min.y) button = i;
    ASSERT_TRUE(name && id) << path;
    ASSERT_TRUE(shown) << "the note is not drawn whole; see " << path;
    ASSERT_TRUE(button) << path;

    // Wrapped over lines of its own, all left of the button with 16 points between them.
    EXPECT_GE(shown->max.y - shown->min.y, 4 * app::theme::body_size) << path;
    EXPECT_LE(shown->max.x, button->min.x - 16 + 0.5f) << path;
    // Nothing is drawn between the texts and the button, from the card's top to its foot.
    for (int y = static_cast<int>(name->min.y); y < static_cast<int>(id->max.y); ++y)
        for (int x = static_cast<int>(shown->max.x) + 2; x < static_cast<int>(button->min.x) - 1; ++x)
            ASSERT_TRUE(white(pixel(shot, x, y))) << "something at " << x << "," << y << " beside the note; see " << path;

    // The card: its white runs from 24 points above the name to 24 below the device ID (looked at
    // in its left margin, clear of the rounded corners).
    const int probe = static_cast<int>(name->min.x) - 2;
    int top = static_cast<int>(name->min.y), bottom = static_cast<int>(id->max.y);
    while (top > 0 && white(pixel(shot, probe, top - 1))) --top;
    while (bottom < shot.height - 1 && white(pixel(shot, probe, bottom + 1))) ++bottom;
    // (A line of the note is 18 points; the border and its smoothing take up to 4.)
    EXPECT_NEAR(top, name->min.y - 24, 4) << path;
    EXPECT_NEAR(bottom, id->max.y + 24, 4) << path;

    // The button's accent fill is centred between the card's top and foot.
    const int bx = static_cast<int>((button->min.x + button->max.x) / 2);
    int fill_top = -1, fill_bottom = -1;
    for (int y = top; y <= bottom; ++y) {
        if (!accent(pixel(shot, bx - 30, y))) continue;
        if (fill_top < 0) fill_top = y;
        fill_bottom = y;
    }
    ASSERT_GE(fill_top, 0) << "no accent button; see " << path;
    EXPECT_NEAR((fill_top + fill_bottom) / 2.0, (top + bottom) / 2.0, 2.5) << path;
}

}  // namespace
