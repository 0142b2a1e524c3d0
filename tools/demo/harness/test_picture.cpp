/*
 * Paints the bars, and optionally a bouncing square, on an X display, and tells callers which
 * colour to expect at a column. start() opens its own connection, maps the window and hands both
 * to a thread in run(). From then on the caller's side only sets the atomic stop and raise flags,
 * until the destructor has joined the thread and closes the connection.
 */
#include "tools/demo/harness/test_picture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tools::demo {

namespace {

// Shifts each channel to the lowest set bit of its mask: for mask 0xff00 and value 200 the shift
// is 8, giving 51200. The test for a zero mask keeps the loop from running forever.
unsigned long pixel_of(const Visual* v, Rgb c) {
    auto place = [](unsigned long mask, std::uint8_t value) {
        int shift = 0;
        while (mask && !(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        return (static_cast<unsigned long>(value) & mask) << shift;
    };
    return place(v->red_mask, c.r) | place(v->green_mask, c.g) | place(v->blue_mask, c.b);
}

// Repaints only the columns from from_x up to to_x, which may lie outside the window. At width 800
// the range 150 to 250 fills 150-200 in bar 1 and 200-250 in bar 2.
void draw_bars(Display* d, Window w, GC gc, const Visual* v, int width, int height, int from_x, int to_x) {
    const int bars = static_cast<int>(kBarColours.size());
    for (int i = 0; i < bars; ++i) {
        const int x0 = std::max(i * width / bars, from_x);
        const int x1 = std::min((i + 1) * width / bars, to_x);
        // A negative width would turn into a huge one in the unsigned cast below.
        if (x1 <= x0) continue;
        XSetForeground(d, gc, pixel_of(v, kBarColours[static_cast<std::size_t>(i)]));
        XFillRectangle(d, w, gc, x0, 0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(height));
    }
}

}  // namespace

// At width 800, column 250 gives 2000 / 800 = 2, the third bar. Columns outside the picture take
// the nearest end bar, and a width of zero or less gives black.
Rgb bar_colour(int x, int width) {
    const int bars = static_cast<int>(kBarColours.size());
    if (width <= 0) return {};
    int i = x * bars / width;
    i = std::clamp(i, 0, bars - 1);
    return kBarColours[static_cast<std::size_t>(i)];
}

base::Result<std::unique_ptr<TestPicture>> TestPicture::start(const std::string& display, bool moving) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return base::fail("cannot open display {}", display);
    std::unique_ptr<TestPicture> p(new TestPicture());
    const int screen = DefaultScreen(d);
    p->display_ = d;
    p->width_ = DisplayWidth(d, screen);
    p->height_ = DisplayHeight(d, screen);
    p->moving_ = moving;
    XSetWindowAttributes swa{};
    // Keeps a window manager from framing, moving or resizing the window.
    swa.override_redirect = True;
    swa.background_pixel = BlackPixel(d, screen);
    p->window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(p->width_),
                               static_cast<unsigned>(p->height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &swa);
    XMapRaised(d, p->window_);
    XSync(d, False);
    // The raw pointer stays valid because the object lives on the heap and its destructor joins
    // the thread.
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

TestPicture::~TestPicture() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) {
        auto* d = static_cast<Display*>(display_);
        XDestroyWindow(d, window_);
        XCloseDisplay(d);
    }
}

void TestPicture::run() {
    auto* d = static_cast<Display*>(display_);
    const Window w = window_;
    GC gc = XCreateGC(d, w, 0, nullptr);
    const Visual* v = DefaultVisual(d, DefaultScreen(d));
    draw_bars(d, w, gc, v, width_, height_, 0, width_);
    XSync(d, False);
    const int side = std::max(16, height_ / 8);
    const int y = height_ / 2 - side / 2;
    int x = 0;
    int step = std::max(2, width_ / 150);
    int frame = 0;
    while (!stop_) {
        // Reads and clears in one step, so a raise() that arrives during the redraw is kept for
        // the next round.
        if (raise_.exchange(false)) {
            XRaiseWindow(d, w);
            draw_bars(d, w, gc, v, width_, height_, 0, width_);
        }
        // Redraw the whole picture now and then: windows mapped over it leave nothing behind.
        if (moving_ || frame % 20 == 0) {
            // When moving, only the strip around the square's last place is repainted, which
            // erases it: x 100, side 135 and step 12 give columns 88 to 247.
            const int s = std::abs(step);
            draw_bars(d, w, gc, v, width_, height_, moving_ ? x - s : 0, moving_ ? x + side + s : width_);
        }
        if (moving_) {
            x += step;
            if (x < 0 || x + side > width_) {
                step = -step;
                // Two steps: one undoes the overshoot, one moves the new way. From x 5 with step
                // -12, x becomes -7 and then 17.
                x += 2 * step;
            }
            XSetForeground(d, gc, pixel_of(v, {255, 255, 255}));
            XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(side), static_cast<unsigned>(side));
            XSetForeground(d, gc, pixel_of(v, {20, 20, 20}));
            XFillRectangle(d, w, gc, x + side / 4, y + side / 4, static_cast<unsigned>(side / 2),
                           static_cast<unsigned>(side / 2));
        }
        XSync(d, False);
        ++frame;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    XFreeGC(d, gc);
    XSync(d, False);
}

}  // namespace tools::demo
