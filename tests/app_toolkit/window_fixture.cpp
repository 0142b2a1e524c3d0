/*
 * Gives a window test a private X server with or without openbox, runs a scripted application in
 * the native frame loop there, and acts on the windows from outside as another X client would. A
 * TestDisplay must be alive first: it sets DISPLAY, which the programs spawned here inherit.
 * run_script wraps the test's step in a ScriptApp and turns a loop error or a time-out into a
 * failed assertion. The probing and input helpers each open and close their own connection to the
 * named display, so they share no X state with the loop and can run in a step or on another
 * thread.
 */
#include <gtest/gtest.h>

#include "tests/app_toolkit/window_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace window_test {

namespace {

// The window manager is ready once it has claimed the root window's check property.
bool wm_ready(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    // True means "only if it exists": on a fresh server the atom is None until some client has
    // interned it, so no window manager can have set the property yet.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    bool ready = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // An absent property, or one of another type, also gives Success but with zero items, so n
        // == 1 is what proves the claim.
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            n == 1)
            ready = true;
        if (data) XFree(data);
    }
    XCloseDisplay(d);
    return ready;
}

// Depth first, the window itself before its children; 0 when no class matches. The search has to
// go deeper than the root's children because a window manager puts a managed window inside a frame
// of its own.
Window find_window(Display* d, Window w, const std::string& wm_class) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        const bool match = hint.res_class && wm_class == hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (match) return w;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && found == 0; ++i) found = find_window(d, children[i], wm_class);
        if (children) XFree(children);
    }
    return found;
}

}  // namespace

// On an early return wm_pid_ stays -1, which makes ok() false if a window manager was asked for.
TestDisplay::TestDisplay(bool window_manager, int width, int height) : xvfb_(width, height), want_wm_(window_manager) {
    if (!xvfb_.ok()) return;
    // Has to come before the spawn: openbox gets this process's environment and finds the private
    // server through DISPLAY.
    env_.set("DISPLAY", xvfb_.display());
    if (!window_manager) return;
    const char* argv[] = {"/usr/bin/openbox", "--sm-disable", nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
    // Up to 100 probes, 50 ms apart, so about 5 seconds. Focus and full-screen requests need a
    // window manager that is already listening.
    for (int i = 0; i < 100 && !wm_ready(xvfb_.display()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wm_pid_ = pid;
}

TestDisplay::~TestDisplay() {
    // Runs before the members are destroyed, so openbox has ended and been reaped while xvfb_
    // still exists.
    if (wm_pid_ > 0) {
        ::kill(wm_pid_, SIGTERM);
        int status = 0;
        ::waitpid(wm_pid_, &status, 0);
    }
}

// Can lengthen limits but not shorten them: "3" gives 3, while "0.5" and text that atof reads as 0
// both give 1.
double time_scale() {
    const char* v = std::getenv("TAVRUNE_TEST_TIME_SCALE");
    const double s = v ? std::atof(v) : 1.0;
    return s >= 1.0 ? s : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds t) {
    // The fraction of a millisecond is cut off: 5 ms at a scale of 2.5 becomes 12 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(t.count()) * time_scale()));
}

ScriptApp::ScriptApp(Step step, std::function<void(app::toolkit::Gui&)> draw, bool* timed_out)
    : timed_out_(timed_out), step_(std::move(step)), draw_(std::move(draw)) {}

void ScriptApp::logic(app::toolkit::Gui& gui) {
    // The loop may call logic() again before it has closed; a step that has returned false must
    // not run a second time.
    if (ended_) return;
    // Counted from the construction of the ScriptApp and checked before the step, so a step that
    // keeps returning true still comes to an end.
    if (std::chrono::steady_clock::now() - start_ > scaled(std::chrono::seconds(10))) {
        *timed_out_ = true;
        ended_ = true;
        gui.command(app::toolkit::WindowCommand::Close);
        return;
    }
    if (!step_(gui)) {
        ended_ = true;
        gui.command(app::toolkit::WindowCommand::Close);
        return;
    }
    gui.request_repaint_after(std::chrono::milliseconds(20));
}

void ScriptApp::ui(app::toolkit::Gui& gui) {
    if (draw_) draw_(gui);
}

::testing::AssertionResult run_script(const app::toolkit::WindowOptions& options, ScriptApp::Step step,
                                      std::function<void(app::toolkit::Gui&)> draw) {
    bool timed_out = false;
    // The factory moves step and draw into the application, so it can serve one call. timed_out is
    // a local here because the result is needed after the loop has ended.
    const auto st = app::toolkit::run_native(options, [&](app::toolkit::Gui&) {
        return std::make_unique<ScriptApp>(std::move(step), std::move(draw), &timed_out);
    });
    if (!st) return ::testing::AssertionFailure() << st.error().to_string();
    if (timed_out) return ::testing::AssertionFailure() << "the script timed out";
    return ::testing::AssertionSuccess();
}

bool request_close(const std::string& display, const std::string& wm_class) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const Window w = find_window(d, DefaultRootWindow(d), wm_class);
    bool sent = false;
    if (w != 0) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window. A true result says the request was sent, not that the window closed.
        sent = XSendEvent(d, w, False, NoEventMask, &ev) != 0;
        XFlush(d);
    }
    XCloseDisplay(d);
    return sent;
}

std::optional<std::pair<int, int>> window_origin(const std::string& display, const std::string& wm_class) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return std::nullopt;
    const Window w = find_window(d, DefaultRootWindow(d), wm_class);
    std::optional<std::pair<int, int>> out;
    int x = 0, y = 0;
    Window child = 0;
    // Translates the window's own (0, 0) to root coordinates; its stored position would be
    // relative to its parent, which may be a window manager's frame.
    if (w != 0 && XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) out = std::pair{x, y};
    XCloseDisplay(d);
    return out;
}

std::pair<int, int> min_size_hint(const std::string& display, const std::string& wm_class) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return {-1, -1};
    const Window w = find_window(d, DefaultRootWindow(d), wm_class);
    std::pair<int, int> out{-1, -1};
    XSizeHints hints{};
    long supplied = 0;
    // The minimum fields mean something only when PMinSize is set; without that flag the result
    // stays {-1, -1}.
    if (w != 0 && XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize))
        out = {hints.min_width, hints.min_height};
    XCloseDisplay(d);
    return out;
}

ForeignWindow::ForeignWindow(const std::string& display, int x, int y, int w, int h, bool managed) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    d_ = d;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  0, 0, 0xffffff);
    // Must be set before the window is mapped, since the window manager decides at the map request
    // whether to manage it.
    if (!managed) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        XChangeWindowAttributes(d, window_, CWOverrideRedirect, &a);
    }
    XStoreName(d, window_, "foreign");
    XMapRaised(d, window_);
    // Waits until the server has handled the requests, so other clients can find the window once
    // the constructor returns.
    XSync(d, False);
}

ForeignWindow::~ForeignWindow() {
    if (d_ == nullptr) return;
    auto* d = static_cast<::Display*>(d_);
    if (window_ != 0) XDestroyWindow(d, window_);
    XCloseDisplay(d);
}

void ForeignWindow::take_focus() {
    if (d_ == nullptr || window_ == 0) return;
    auto* d = static_cast<::Display*>(d_);
    // Asked of the window manager as a pager does, then set directly in case there is none.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;
    ev.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with the substructure masks, because that is where a window manager
    // listens for such requests.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    // Leaves the window manager time to act first, so its answer does not undo the direct focus
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
}

long root_pixel(const std::string& display, int x, int y) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return -1;
    long out = -1;
    // Reading the root window includes the windows shown on top of it, so this is what the screen
    // shows at that point.
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
        // Keeping 24 bits makes a real pixel non-negative, so it cannot be mistaken for the -1 of
        // a failure.
        out = static_cast<long>(XGetPixel(img, 0, 0) & 0xffffff);
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

void send_ctrl_s_and_wheel_up(const std::string& display) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return;
    // Wheel events go to the window under the pointer. A 1280 x 760 window lying fully on a 1600 x
    // 1000 screen covers (640, 380) wherever it is placed.
    XTestFakeMotionEvent(d, DefaultScreen(d), 640, 380, 0);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), s = XKeysymToKeycode(d, XK_s);
    for (auto [code, down] : {std::pair{ctrl, True}, {s, True}, {s, False}, {ctrl, False}}) {
        XTestFakeKeyEvent(d, code, down, 0);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    XTestFakeButtonEvent(d, 4, True, 0);  // wheel up
    XTestFakeButtonEvent(d, 4, False, 0);
    XSync(d, False);
    XCloseDisplay(d);
}

std::string run_program(const std::vector<std::string>& args, const std::string& input, int timeout_ms) {
    int in[2], out[2];
    if (::pipe(in) != 0) return {};
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child must not keep in[1], or it would hold its own stdin open and see no end of input.
    // For the same reason the parent closes its copy of out[1] after the spawn, so that read() can
    // report the end of the output.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return {};
    }
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    std::string text;
    pollfd p{out[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // Polls in slices of 50 ms so the deadline is checked again even when the program prints
        // nothing.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    // A program that has already ended stays a zombie until this wait, so the signal above cannot
    // hit a reused process id.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace window_test
