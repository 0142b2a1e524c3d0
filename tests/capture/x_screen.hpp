#pragma once
// A private X server with a known picture on its root window, for capture tests.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/capture.hpp"
#include "tests/support/test_support.hpp"

namespace captest {

// The test pattern: every pixel differs from its neighbours in some channel.
inline std::uint8_t pat_b(int x, int y) { return static_cast<std::uint8_t>(x * 3 + y); }
inline std::uint8_t pat_g(int x, int y) { return static_cast<std::uint8_t>(y * 5 + (x >> 3)); }
inline std::uint8_t pat_r(int x, int y) { return static_cast<std::uint8_t>((x ^ y) * 7); }

class XScreen {
public:
    XScreen(int w, int h) : server_(w, h), w_(w), h_(h) {
        if (!server_.ok()) return;
        d_ = XOpenDisplay(server_.display().c_str());
    }
    ~XScreen() {
        if (d_) XCloseDisplay(d_);
    }
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool ok() const { return d_ != nullptr; }
    const std::string& name() const { return server_.display(); }
    Display* d() const { return d_; }
    Window root() const { return DefaultRootWindow(d_); }

    // Paints the root window with `pixel(x, y)` = 0xRRGGBB through its background pixmap, so the
    // server repaints it by itself.
    template <class F>
    void paint(F pixel) {
        const int screen = DefaultScreen(d_);
        Pixmap pm = XCreatePixmap(d_, root(), static_cast<unsigned>(w_), static_cast<unsigned>(h_),
                                  static_cast<unsigned>(DefaultDepth(d_, screen)));
        std::vector<char> data(static_cast<std::size_t>(w_) * h_ * 4);
        XImage* img = XCreateImage(d_, DefaultVisual(d_, screen), static_cast<unsigned>(DefaultDepth(d_, screen)),
                                   ZPixmap, 0, data.data(), static_cast<unsigned>(w_), static_cast<unsigned>(h_), 32, 0);
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) XPutPixel(img, x, y, pixel(x, y));
        GC gc = XCreateGC(d_, pm, 0, nullptr);
        XPutImage(d_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
        XFreeGC(d_, gc);
        img->data = nullptr;
        XDestroyImage(img);
        XSetWindowBackgroundPixmap(d_, root(), pm);
        XClearWindow(d_, root());
        XFreePixmap(d_, pm);
        XSync(d_, False);
    }

    void paint_pattern() {
        paint([](int x, int y) {
            return (static_cast<unsigned long>(pat_r(x, y)) << 16) | (static_cast<unsigned long>(pat_g(x, y)) << 8) |
                   pat_b(x, y);
        });
    }

    // A cursor of w x h pixels in 0xRRGGBB `colour`, fully opaque, with the given hotspot; w = 0
    // gives an invisible cursor.
    void set_cursor(int w, int h, int xhot, int yhot, unsigned long colour) {
        const int cw = w > 0 ? w : 1;
        const int ch = h > 0 ? h : 1;
        std::vector<char> bits(static_cast<std::size_t>((cw + 7) / 8) * ch, w > 0 ? static_cast<char>(0xFF) : 0);
        Pixmap shape = XCreateBitmapFromData(d_, root(), bits.data(), static_cast<unsigned>(cw), static_cast<unsigned>(ch));
        XColor fg{};
        fg.red = static_cast<unsigned short>(((colour >> 16) & 0xFF) * 257);
        fg.green = static_cast<unsigned short>(((colour >> 8) & 0xFF) * 257);
        fg.blue = static_cast<unsigned short>((colour & 0xFF) * 257);
        XColor bg{};
        Cursor c = XCreatePixmapCursor(d_, shape, shape, &fg, &bg, static_cast<unsigned>(xhot), static_cast<unsigned>(yhot));
        XDefineCursor(d_, root(), c);
        XFreePixmap(d_, shape);
        XFreeCursor(d_, c);
        XSync(d_, False);
    }

    void warp(int x, int y) {
        XWarpPointer(d_, None, root(), 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }

    // Replaces the server's monitors with virtual ones. The first takes over the server's own
    // output, which removes the monitor made from it; the others have no output.
    void set_monitors(const std::vector<core::capture::Monitor>& list) {
        int n = 0;
        XRRMonitorInfo* old = XRRGetMonitors(d_, root(), False, &n);
        RROutput output = 0;
        for (int i = 0; i < n; ++i) {
            if (old[i].noutput > 0 && !output) output = old[i].outputs[0];
            if (old[i].noutput == 0) XRRDeleteMonitor(d_, root(), old[i].name);
        }
        if (old) XRRFreeMonitors(old);
        int k = 0;
        for (const auto& m : list) {
            XRRMonitorInfo* info = XRRAllocateMonitor(d_, k == 0 && output ? 1 : 0);
            if (k == 0 && output) info->outputs[0] = output;
            info->name = XInternAtom(d_, ("TEST-" + std::to_string(k++)).c_str(), False);
            info->x = m.x;
            info->y = m.y;
            info->width = m.w;
            info->height = m.h;
            info->mwidth = m.w / 4;
            info->mheight = m.h / 4;
            info->primary = m.primary ? True : False;
            XRRSetMonitor(d_, root(), info);
            XRRFreeMonitors(info);
        }
        XSync(d_, False);
    }

private:
    testsupport::XvfbServer server_;
    int w_;
    int h_;
    Display* d_ = nullptr;
};

// Points attach_input_desktop at a test display for one scope.
class DesktopScope {
public:
    explicit DesktopScope(std::string name) { set(std::move(name)); }
    ~DesktopScope() { core::capture::set_input_desktop_source({}); }
    void set(std::string name) {
        core::capture::set_input_desktop_source([name] { return std::optional<std::string>(name); });
    }
    void none() {
        core::capture::set_input_desktop_source([] { return std::optional<std::string>(); });
    }
};

}  // namespace captest
