#pragma once
// The session view in a real window of the toolkit on a private X display: one SessionEntry whose
// commands the test reads, a script run each frame, and XTest input.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sessions/viewer_sessions.hpp"
#include "app/toolkit/native.hpp"
#include "core/viewer/viewer_events.hpp"
#include "tests/support/test_support.hpp"

namespace view_window {

// A private display with DISPLAY pointing at it for the scope.
class Display {
public:
    Display(int width = 1280, int height = 720);
    bool ok() const { return xvfb_.ok(); }
    const std::string& name() const { return xvfb_.display(); }

private:
    testsupport::XvfbServer xvfb_;
    testsupport::ScopedEnv env_;
};

struct ViewState {
    app::SessionEntry entry;
    core::async::Receiver<core::viewer::ViewerCommand> commands;
    int frame = 0;
    // The Input events received so far (drained each frame).
    std::vector<core::extras::InputEvent> inputs;
    // The paths of the SendFile commands received so far, in order.
    std::vector<std::filesystem::path> sent_files;
    // Set by the script: frames only when the window asks for them (input, its own wake-ups),
    // as the program's idle window draws; otherwise every 15 ms.
    bool idle = false;
    // Set by the script to end the loop after this frame.
    bool done = false;
};

using Step = std::function<void(app::toolkit::Gui&, ViewState&)>;
// Draws the entry's view each frame (after `before_draw`, inside the frame) and runs `step` in
// logic. Fails when the window cannot start or the script does not end within `limit`.
::testing::AssertionResult run_view(const app::toolkit::WindowOptions& options, Step step,
                                    std::chrono::seconds limit = std::chrono::seconds(15),
                                    Step before_draw = {});

// XTest input on `display`; each event is flushed and followed by a short pause.
class Input {
public:
    explicit Input(const std::string& display);
    ~Input();
    bool ok() const { return d_ != nullptr; }
    unsigned keycode_of(unsigned long keysym) const;
    void key(unsigned keycode, bool down);
    void move(int x, int y);
    void button(unsigned b, bool down);
    // Moves the keyboard focus to a window of another client.
    void focus_elsewhere();

private:
    void* d_ = nullptr;
    unsigned long other_ = 0;
};

// A window of another client over the screen's rectangle (x, y, w, h), painted green, with the
// keyboard focus: a file dialog opened over the session. It goes away with the object.
class Cover {
public:
    Cover(const std::string& display, int x, int y, int w, int h);
    ~Cover();
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;
    bool ok() const { return window_ != 0; }

private:
    void* d_ = nullptr;
    unsigned long window_ = 0;
};

// Writes the pixels as an RGBA PNG; false when it cannot.
bool write_png(const std::filesystem::path& path, const app::toolkit::Screenshot& shot);

// Runs /usr/bin/setxkbmap with the layout on `display`; true on exit code 0.
bool set_layout(const std::string& display, const std::string& layout);

}  // namespace view_window
