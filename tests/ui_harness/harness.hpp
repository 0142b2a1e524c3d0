#pragma once
// Headless harness for screen tests: an ImGui context with the program's font atlas and style, no
// window and no GL, a FakeGui that records what the screen asked of the toolkit, and scripted input.
//
//   ui_harness::Harness h({1280, 760});
//   h.frame([&](app::toolkit::Gui& gui) { home_page(app, gui); });   // lay out once
//   ASSERT_TRUE(h.click("Bağlan", [&](auto& gui) { home_page(app, gui); }));
//   h.type("Çağrı", draw);                     // text events into the focused field
//   h.press(app::toolkit::Key::Escape, draw);  // key down in one frame, up in the next
//   EXPECT_EQ(h.gui().repaint_requests, 1);
//
// Every frame() runs one ImGui frame; the events scripted since the previous frame are delivered
// to ImGui and appear in gui().events() in order, as the native window gives them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/theme/widgets.hpp"
#include "app/toolkit/gui.hpp"

namespace ui_harness {

class FakeGui : public app::toolkit::Gui {
public:
    FakeGui();
    ~FakeGui() override;

    void request_repaint() override;
    void request_repaint_after(std::chrono::nanoseconds delay) override;
    core::async::Repaint repaint() override;
    void need_frame() override { ++frames_needed; }
    void command(app::toolkit::WindowCommand c) override;
    bool close_requested() const override { return close_requested_now; }
    bool minimised() const override { return is_minimised; }
    bool focused() const override { return is_focused; }
    bool full_screen() const override { return is_full_screen; }
    base::Result<app::toolkit::Texture> load_texture(std::string_view name, int width, int height,
                                                     std::span<const std::uint8_t> rgba,
                                                     app::toolkit::TextureFilter filter) override;
    base::Status update_texture(app::toolkit::Texture& texture, int width, int height,
                                std::span<const std::uint8_t> rgba) override;
    // Copies only the parts (as the native window does) and keeps them in `parts`.
    base::Status update_texture_parts(app::toolkit::Texture& texture, int width, int height,
                                      std::span<const std::uint8_t> rgba,
                                      std::span<const app::toolkit::TexelRect> parts) override;
    std::string clipboard_text() override;
    void set_clipboard_text(std::string_view text) override;
    const std::vector<app::toolkit::Event>& events() const override { return frame_events; }
    const std::vector<std::filesystem::path>& dropped_paths() const override { return frame_drops; }
    bool files_dragged_over() const override { return files_over; }

    // What a test reads and sets.
    struct TextureRecord {
        std::string name;
        int width = 0, height = 0;
        app::toolkit::TextureFilter filter = app::toolkit::TextureFilter::Linear;
        std::vector<std::uint8_t> rgba;
        int updates = 0;
        std::vector<app::toolkit::TexelRect> parts;  // of the last update in parts; empty: it was whole
        bool freed = false;
    };
    int repaint_requests = 0;                                   // request_repaint() calls
    std::vector<std::chrono::nanoseconds> repaint_delays;       // request_repaint_after() calls
    int background_repaints() const;                           // calls of the repaint() callback
    int frames_needed = 0;                                      // need_frame() calls
    std::vector<app::toolkit::WindowCommand> commands;          // in the order given
    std::map<std::uint64_t, TextureRecord> textures;            // by handle
    std::optional<std::uint64_t> texture_by_name(std::string_view name) const;
    std::string clipboard;                                      // what clipboard_text() returns (repaired)
    std::vector<std::string> clipboard_writes;
    bool close_requested_now = false;                           // for one frame: set before frame()
    bool is_minimised = false, is_focused = true, is_full_screen = false;
    bool files_over = false;                                    // a drag of files is over the window

    // Filled by the harness for each frame.
    std::vector<app::toolkit::Event> frame_events;
    std::vector<std::filesystem::path> frame_drops;

private:
    void free_texture(std::uint64_t handle) override;
    struct Counter;
    std::shared_ptr<Counter> background_;
    std::uint64_t next_handle_ = 1;
};

using Draw = std::function<void(app::toolkit::Gui&)>;

class Harness {
public:
    // Makes and owns an ImGui context (the current one while the harness lives) with the program's
    // fonts and style; turns the themed widgets' label recording on.
    explicit Harness(ImVec2 display_size = ImVec2(1280, 760));
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness();

    FakeGui& gui() { return gui_; }
    ImGuiContext* context() const { return ctx_; }

    // One frame: delivers the scripted events, runs `draw` inside NewFrame/Render, keeps the
    // labels it recorded. Time advances by `dt` (default 1/60 s).
    void frame(const Draw& draw, float dt = 1.f / 60.f);
    void frames(int n, const Draw& draw);

    // Scripted input for the next frame (several calls queue in order).
    void move_mouse(ImVec2 pos);
    void mouse_button(app::toolkit::PointerButton b, bool pressed);
    void wheel(float lines_y, float lines_x = 0);
    void key(app::toolkit::Key k, bool pressed, app::toolkit::Modifiers mods = {}, bool repeat = false);
    void text(std::string_view utf8);
    void drop(std::vector<std::filesystem::path> paths);
    void focus(bool focused);

    // Labels of the last frame drawn.
    const std::vector<app::theme::ItemRecord>& items() const;
    std::optional<app::theme::ItemRecord> find(std::string_view label) const;

    // Moves to the item's centre, presses in one frame and releases in the next (three frames with
    // the hover frame); false when no item of that visible label was drawn in the last frame.
    bool click(std::string_view label, const Draw& draw);
    bool click_at(ImVec2 pos, const Draw& draw);
    // Clicks the field, then types the text (each character a text event) in the next frame.
    bool type_into(std::string_view label, std::string_view utf8, const Draw& draw);
    // Text events into whatever has the keyboard focus, in one frame.
    void type(std::string_view utf8, const Draw& draw);
    // A key pressed in one frame and released in the next.
    void press(app::toolkit::Key k, const Draw& draw, app::toolkit::Modifiers mods = {});

private:
    void apply(const app::toolkit::Event& e);
    ImGuiContext* ctx_ = nullptr;
    ImGuiContext* previous_ = nullptr;
    FakeGui gui_;
    std::vector<app::toolkit::Event> queued_;
    std::vector<std::filesystem::path> queued_drops_;
    std::vector<app::theme::ItemRecord> last_items_;
    app::toolkit::Modifiers mods_;
    ImVec2 mouse_ = ImVec2(-1, -1);
};

}  // namespace ui_harness
