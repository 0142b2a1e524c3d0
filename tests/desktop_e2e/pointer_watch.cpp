/*
 * Opens a plain X window that records the pointer events reaching it, and sends synthetic pointer
 * steps through XTest. The watcher keeps one display connection for its lifetime, and its methods
 * share that connection's event queue: clear() empties it, take() consumes from it. send_at_once()
 * uses a separate connection of its own, so its events arrive at the watcher through the server
 * like any others.
 */
#include "tests/desktop_e2e/pointer_watch.hpp"

#include <poll.h>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace desktop_e2e {

struct PointerWatch::X {
    Display* d = nullptr;
    Window win = 0;
};

// When the display cannot be opened, the constructor returns early and ok() is false; check that
// before the other methods, which use the connection unconditionally.
PointerWatch::PointerWatch(const std::string& display, int width, int height) : x_(std::make_unique<X>()) {
    x_->d = XOpenDisplay(display.c_str());
    if (x_->d == nullptr) return;
    XSetWindowAttributes a{};
    // Keeps a window manager from redirecting the map request or moving the window away from 0,0.
    a.override_redirect = True;
    a.background_pixel = WhitePixel(x_->d, DefaultScreen(x_->d));
    // StructureNotifyMask is what delivers MapNotify; without it the loop below would block
    // forever.
    a.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    x_->win = XCreateWindow(x_->d, DefaultRootWindow(x_->d), 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(x_->d, x_->win);
    XEvent ev;
    do XNextEvent(x_->d, &ev);
    while (ev.type != MapNotify);
    XSync(x_->d, False);
}

PointerWatch::~PointerWatch() {
    if (x_->d != nullptr) XCloseDisplay(x_->d);
}

bool PointerWatch::ok() const { return x_->d != nullptr && x_->win != 0; }

void PointerWatch::raise() {
    XRaiseWindow(x_->d, x_->win);
    XSync(x_->d, False);
}

void PointerWatch::clear() {
    // The round trip first brings in events the server has already generated, so they are dropped
    // too.
    XSync(x_->d, False);
    while (XPending(x_->d) > 0) {
        XEvent ev;
        XNextEvent(x_->d, &ev);
    }
}

// Returns once both counts reach `clicks`, or with whatever came by the deadline. With 2, it waits
// for two presses and two releases; later events stay queued. Any button counts.
std::vector<PointerEvent> PointerWatch::take(std::size_t clicks, std::chrono::milliseconds limit) {
    std::vector<PointerEvent> out;
    std::size_t presses = 0, releases = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((presses < clicks || releases < clicks) && std::chrono::steady_clock::now() < end) {
        if (XPending(x_->d) == 0) {
            pollfd p{ConnectionNumber(x_->d), POLLIN, 0};
            // Waits in short slices so that the deadline is checked again even when nothing
            // arrives.
            poll(&p, 1, 20);
            continue;
        }
        XEvent ev;
        XNextEvent(x_->d, &ev);
        if (ev.type == ButtonPress || ev.type == ButtonRelease) {
            const bool press = ev.type == ButtonPress;
            (press ? presses : releases)++;
            out.push_back({press ? PointerEvent::Kind::Press : PointerEvent::Kind::Release, ev.xbutton.button,
                           ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.time});
        } else if (ev.type == MotionNotify) {
            out.push_back({PointerEvent::Kind::Motion, 0, ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.time});
        }
    }
    return out;
}

base::Status send_at_once(const std::string& display, const std::vector<PointerStep>& steps) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return base::fail("cannot open {}", display);
    for (const PointerStep& s : steps) {
        switch (s.kind) {
        // CurrentTime is 0, which XTest takes as the delay, so no pause is added between steps.
        case PointerStep::Kind::Move: XTestFakeMotionEvent(d, DefaultScreen(d), s.at.x, s.at.y, CurrentTime); break;
        case PointerStep::Kind::Down: XTestFakeButtonEvent(d, 1, True, CurrentTime); break;
        case PointerStep::Kind::Up: XTestFakeButtonEvent(d, 1, False, CurrentTime); break;
        }
    }
    // Sends what is still buffered and waits until the server has processed it, before the
    // connection closes.
    XSync(d, False);
    XCloseDisplay(d);
    return base::ok();
}

}  // namespace desktop_e2e
