#pragma once
// The native window and its frame loop. run_main builds WindowOptions, hands a creator for the
// application state, and run_native returns when the window's loop has ended.
//
//   auto creator = [&](app::toolkit::Gui& gui) -> std::unique_ptr<app::toolkit::Application> {
//       return std::make_unique<MyApp>(gui);       // App::new: fonts are already in the atlas;
//   };                                             // apply app::theme::apply_style() here.
//   if (auto st = app::toolkit::run_native(options, creator); !st) { ... exit code 1 ... }
//
// Each frame: events are collected, then logic(gui), then ui(gui) inside one ImGui frame, then
// render and the frame's window commands. Between frames the loop sleeps until the nearest repaint
// deadline (or input); an idle window draws no frames.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>

#include "app/toolkit/gui.hpp"
#include "base/error.hpp"

namespace app::toolkit {

// The window's pixels after a frame, rows top to bottom, RGBA.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// For the screenshot tool: after `frames` frames the back buffer is read, handed to `done`, and
// the loop ends as if the window had been closed.
struct ScreenshotRequest {
    int frames = 5;
    std::function<void(Screenshot)> done;
};

// How a frame was drawn: whole, only the boxes that changed pictures reach, or not at all (it would
// have shown what the window shows).
enum class DrawnFrame : std::uint8_t { Whole, Boxes, Nothing };

struct WindowOptions {
    std::string title = "Tavrune Remote";
    // Also the window's X11 class (WM_CLASS), so window managers group and match it.
    std::string app_name = "Tavrune Remote";
    // Inner size in points.
    float width = 1280;
    float height = 760;
    std::optional<float> min_width;
    std::optional<float> min_height;
    // Where the interface memory (window positions, column widths) lives. None: "imgui.ini" in
    // core::config_dir(), resolved when the window opens. Application::persist_interface() false
    // keeps nothing.
    std::optional<std::filesystem::path> ini_path;
    // Start with the window hidden (the screenshot tool and tests keep it visible).
    bool visible = true;
    std::optional<ScreenshotRequest> screenshot;
    // Benchmarks: called on the GUI thread after each frame's buffer swap.
    std::function<void()> frame_shown;
    // Tests and benchmarks: called with how each frame was drawn, after it was shown.
    std::function<void(DrawnFrame)> frame_drawn;
    // Every frame drawn and swapped whole, as on a GL stack that keeps no back buffer between
    // frames (tests; otherwise the window finds out what its stack keeps).
    bool whole_frames = false;
    // Tests: a pause after each frame, as a machine too busy to draw gives; the input of the pause
    // reaches the next frame in one go.
    std::chrono::milliseconds frame_pause{0};
    // Tests: called on the GUI thread each time the loop goes to sleep until input, a Repaint or
    // a deadline (the window has drawn what it had to).
    std::function<void()> sleeping;
};

// What the loop calls on the GUI thread. Only logic and ui are required.
class Application {
public:
    virtual ~Application() = default;
    // Per-frame logic before drawing (drain channels, window commands).
    virtual void logic(Gui& gui) = 0;
    // Per-frame drawing: ImGui calls, inside the frame.
    virtual void ui(Gui& gui) = 0;
    // Called every auto_save_interval() and once at the end.
    virtual void save() {}
    // Last call before the loop returns (the window still exists).
    virtual void on_exit() {}
    virtual std::chrono::milliseconds auto_save_interval() const { return std::chrono::seconds(30); }
    // Colour the frame is cleared with, straight (unmultiplied) RGBA floats 0..1; the toolkit
    // premultiplies it.
    virtual std::array<float, 4> clear_color() const { return {12 / 255.f, 12 / 255.f, 12 / 255.f, 180 / 255.f}; }
    // Keep ImGui's interface memory (imgui.ini) between runs.
    virtual bool persist_interface() const { return true; }
};

// Called once, when the window and the GUI context exist, before the first frame.
using AppCreator = std::function<std::unique_ptr<Application>(Gui& gui)>;

// Opens the window, runs the loop until the window closes, then tears everything down. A start-up
// failure (no display, no OpenGL 3 context, the creator returned nothing) is returned.
base::Status run_native(const WindowOptions& options, AppCreator creator);

// The window's pixels as the user sees them (read back from the window system), rows top to
// bottom; empty when they cannot be read. For tests, on the GUI thread after a frame was shown.
Screenshot window_pixels();

// How long the loop may sleep: the nearest of the deadlines (none = until input or a Repaint).
// `text_blink` is the next cursor-blink frame while a text field is active.
std::optional<std::chrono::steady_clock::time_point> next_wake(
    std::optional<std::chrono::steady_clock::time_point> repaint_deadline,
    std::optional<std::chrono::steady_clock::time_point> text_blink,
    std::optional<std::chrono::steady_clock::time_point> auto_save);

}  // namespace app::toolkit
