#pragma once
// A private X display (and, where it matters, openbox) for one window test, and an application
// that runs a script of steps inside the real frame loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/toolkit/native.hpp"
#include "tests/support/test_support.hpp"

namespace window_test {

class TestDisplay {
public:
    explicit TestDisplay(bool window_manager, int width = 1600, int height = 1000);
    ~TestDisplay();
    bool ok() const { return xvfb_.ok() && (!want_wm_ || wm_pid_ > 0); }
    const std::string& name() const { return xvfb_.display(); }

private:
    testsupport::XvfbServer xvfb_;
    testsupport::ScopedEnv env_;
    bool want_wm_;
    int wm_pid_ = -1;
};

// TAVRUNE_TEST_TIME_SCALE (default 1): sanitizer builds run several times slower.
double time_scale();
std::chrono::milliseconds scaled(std::chrono::milliseconds t);

// Runs `step` in logic() every frame until it returns false or the watchdog (10 s) fires; asks
// for a frame every 20 ms meanwhile so the script advances without input.
class ScriptApp : public app::toolkit::Application {
public:
    using Step = std::function<bool(app::toolkit::Gui&)>;
    ScriptApp(Step step, std::function<void(app::toolkit::Gui&)> draw, bool* timed_out);
    void logic(app::toolkit::Gui& gui) override;
    void ui(app::toolkit::Gui& gui) override;
    bool persist_interface() const override { return false; }
private:
    bool* timed_out_;
    Step step_;
    std::function<void(app::toolkit::Gui&)> draw_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool ended_ = false;
};

// run_native with a ScriptApp; false (and a message) when the loop failed or the script timed out.
::testing::AssertionResult run_script(const app::toolkit::WindowOptions& options, ScriptApp::Step step,
                                      std::function<void(app::toolkit::Gui&)> draw = {});

// Sends a WM_DELETE_WINDOW request to the window of the given X11 class, as a window manager
// does when the user closes it.
bool request_close(const std::string& display, const std::string& wm_class);
// The root-window position of the top-left corner of the window of that X11 class.
std::optional<std::pair<int, int>> window_origin(const std::string& display, const std::string& wm_class);
// The window's WM_NORMAL_HINTS minimum size, or {-1,-1}.
std::pair<int, int> min_size_hint(const std::string& display, const std::string& wm_class);

// A window of another X client that takes the keyboard focus, as a file dialog does: mapped at
// (x, y) with the given size, focused by the window manager's protocol and by XSetInputFocus.
class ForeignWindow {
public:
    // `managed` false: placed exactly where asked, by no window manager, without taking the focus.
    ForeignWindow(const std::string& display, int x, int y, int w, int h, bool managed = true);
    ~ForeignWindow();
    bool ok() const { return window_ != 0; }
    void take_focus();

private:
    void* d_ = nullptr;
    unsigned long window_ = 0;
};

// The root window's pixel at (x, y) as 0xRRGGBB, or -1.
long root_pixel(const std::string& display, int x, int y);

// By XTest: the pointer to (640, 380), Ctrl down, S down, S up, Ctrl up, one wheel notch up.
void send_ctrl_s_and_wheel_up(const std::string& display);

// Runs a program (absolute path) with argv, stdin text, DISPLAY set; returns its stdout.
std::string run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_ms);

}  // namespace window_test
