/*
 * Runs the session view in a real toolkit window and plays the user from outside it. run_view
 * builds one connected entry, keeps the receiving end of its command channel and blocks until the
 * script sets done or the limit passes. On each logic call ViewApp first drains the commands into
 * the shared ViewState and then runs the script, which therefore sees what the view has sent so
 * far. Input and Cover use X connections of their own, so to the window they act as other clients.
 * A Display must be alive before any of this, as it points DISPLAY at the private server.
 */
#include "tests/app_session_ui/view_window.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "app/screens/session_window/session_view.hpp"
#include "app/theme/layout.hpp"
#include "app/theme/theme.hpp"

// POSIX leaves this declaration to the program; set_layout hands it to the child process.
extern char** environ;

namespace view_window {

namespace {

using core::viewer::ViewerCommand;

// Keeps references to the ViewState and the timeout flag on run_view's stack, so it must not
// outlive that call.
class ViewApp final : public app::toolkit::Application {
public:
    ViewApp(ViewState& state, Step step, Step before_draw, std::chrono::seconds limit, bool& timed_out)
        : state_(state), step_(std::move(step)), before_draw_(std::move(before_draw)), limit_(limit),
          timed_out_(timed_out) {
        app::theme::apply_style();
    }
    void logic(app::toolkit::Gui& gui) override {
        // A texture needs a Gui, so it is made on the first logic call rather than in the
        // constructor; a failed load is tried again on the next one.
        if (!state_.entry.texture) {
            std::vector<std::uint8_t> rgba(64 * 36 * 4, 90);
            if (auto t = gui.load_texture("remote-test", 64, 36, rgba, app::toolkit::TextureFilter::Linear))
                state_.entry.texture = std::move(*t);
        }
        // Empties the whole queue before the script runs. Commands other than Input and SendFile
        // are dropped.
        while (auto c = state_.commands.try_recv()) {
            if (const auto* in = std::get_if<core::viewer::command::Input>(&*c)) state_.inputs.push_back(in->event);
            if (const auto* f = std::get_if<core::viewer::command::SendFile>(&*c)) state_.sent_files.push_back(f->path);
        }
        if (std::chrono::steady_clock::now() - start_ > limit_) {
            timed_out_ = true;
            gui.command(app::toolkit::WindowCommand::Close);
            return;
        }
        step_(gui, state_);
        // Counted after the step, so the script's first call sees frame 0.
        ++state_.frame;
        if (state_.done) {
            gui.command(app::toolkit::WindowCommand::Close);
            return;
        }
        // Without this a window with no input would stop drawing, and scripts that count frames
        // would not advance.
        if (!state_.idle) gui.request_repaint_after(std::chrono::milliseconds(15));
    }
    void ui(app::toolkit::Gui& gui) override {
        // Runs before the view is drawn, so changes it makes to the entry show in this same frame.
        if (before_draw_) before_draw_(gui, state_);
        app::theme::central_panel("session_view", {.background = app::theme::palette::black}, [&] {
            app::session_ui::session_view(state_.entry, "Test", gui, std::chrono::steady_clock::now());
        });
    }
    // The picture texture must go before the window that made it.
    void on_exit() override { state_.entry.texture.reset(); }
    bool persist_interface() const override { return false; }
    // As the program's: the session view's black around the picture is the clear colour.
    std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }

private:
    ViewState& state_;
    Step step_;
    Step before_draw_;
    std::chrono::seconds limit_;
    bool& timed_out_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

::Display* dpy(void* d) { return static_cast<::Display*>(d); }

// XSync only proves that the server has handled a request, not that the window has read the event.
// The 25 ms also exceed the 15 ms repaint interval, so successive events normally fall in
// different frames.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

}  // namespace

Display::Display(int width, int height) : xvfb_(width, height) {
    // If the server did not start, DISPLAY stays as it was; callers check ok() first.
    if (xvfb_.ok()) env_.set("DISPLAY", xvfb_.display());
}

::testing::AssertionResult run_view(const app::toolkit::WindowOptions& options, Step step, std::chrono::seconds limit,
                                    Step before_draw) {
    ViewState state;
    // The view sends into tx through the entry's handle, and the script reads the other end from
    // the state.
    auto [tx, rx] = core::async::make_channel<ViewerCommand>();
    state.entry.target_id = "123456789";
    state.entry.handle.commands = std::move(tx);
    state.entry.handle.frame = core::make_frame_slot();
    state.entry.status = app::session_status::Connected{};
    state.commands = std::move(rx);
    bool timed_out = false;
    // Both steps are moved into the app, so this factory can serve only one call.
    const auto st = app::toolkit::run_native(options, [&](app::toolkit::Gui&) {
        return std::make_unique<ViewApp>(state, std::move(step), std::move(before_draw), limit, timed_out);
    });
    if (!st) return ::testing::AssertionFailure() << st.error().to_string();
    if (timed_out) return ::testing::AssertionFailure() << "the script timed out at frame " << state.frame;
    return ::testing::AssertionSuccess();
}

Input::Input(const std::string& display) {
    // The window's thread and the input thread both use Xlib.
    XInitThreads();
    // Null on failure, which ok() reports. The event methods do not check it, so a caller has to.
    d_ = XOpenDisplay(display.c_str());
}

Input::~Input() {
    if (d_ == nullptr) return;
    if (other_ != 0) XDestroyWindow(dpy(d_), other_);
    XCloseDisplay(dpy(d_));
}

// The answer follows the current layout. To name a physical key by its US position, look it up
// before set_layout changes the mapping.
unsigned Input::keycode_of(unsigned long keysym) const { return XKeysymToKeycode(dpy(d_), keysym); }

void Input::key(unsigned keycode, bool down) {
    XTestFakeKeyEvent(dpy(d_), keycode, down ? True : False, 0);
    XSync(dpy(d_), False);
    pause();
}

void Input::move(int x, int y) {
    XTestFakeMotionEvent(dpy(d_), DefaultScreen(dpy(d_)), x, y, 0);
    XSync(dpy(d_), False);
    pause();
}

// X reports the wheel as buttons: a press and release of button 4 is one step up.
void Input::button(unsigned b, bool down) {
    XTestFakeButtonEvent(dpy(d_), b, down ? True : False, 0);
    XSync(dpy(d_), False);
    pause();
}

void Input::focus_elsewhere() {
    ::Display* d = dpy(d_);
    // The window is made once and reused by later calls.
    if (other_ == 0) {
        other_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 900, 600, 50, 50, 0, 0, 0);
        XMapWindow(d, other_);
        // The map request must be handled first: focusing a window that is not viewable is a
        // BadMatch error, which by default ends the process.
        XSync(d, False);
        pause();
    }
    // Keys held down stay down in the server; only the focus leaves the session window.
    XSetInputFocus(d, other_, RevertToParent, CurrentTime);
    XSync(d, False);
    pause();
}

Cover::Cover(const std::string& display, int x, int y, int w, int h) {
    XInitThreads();
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    ::Display* d = dpy(d_);
    XSetWindowAttributes a{};
    // Full green on the usual 24-bit visual.
    a.background_pixel = 0x00ff00;
    window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    XMapRaised(d, window_);
    XSync(d, False);
    // When the cover is destroyed, the focus reverts to PointerRoot, that is, to whatever window
    // is under the pointer.
    XSetInputFocus(d, window_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
}

Cover::~Cover() {
    if (d_ == nullptr) return;
    if (window_ != 0) XDestroyWindow(dpy(d_), window_);
    XSync(dpy(d_), False);
    XCloseDisplay(dpy(d_));
}

bool write_png(const std::filesystem::path& path, const app::toolkit::Screenshot& shot) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back here, so a failure in any later png call also ends in
    // this cleanup. png, info and f are not changed after setjmp, so their values still hold after
    // the jump.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width), static_cast<png_uint_32>(shot.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed with no padding, 4 bytes a pixel: at width 800, row 2 starts at byte 6400.
    for (int y = 0; y < shot.height; ++y)
        png_write_row(png, const_cast<png_bytep>(shot.rgba.data() + static_cast<std::size_t>(y) * shot.width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    return std::fclose(f) == 0;
}

bool set_layout(const std::string& display, const std::string& layout) {
    // The arguments go to the program directly, with no shell to split or expand them.
    const char* argv[] = {"/usr/bin/setxkbmap", "-display", display.c_str(), layout.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status = 0;
    // Waiting reaps the child and means setxkbmap has finished before the test sends keys.
    if (::waitpid(pid, &status, 0) != pid) return false;
    // A child ended by a signal has no exit code and counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace view_window
