/*
 * Takes screenshots of an X display and sends it clicks and typed text. Each public call opens its
 * own Connection and closes it on return, so nothing is kept here between calls. Input goes
 * through the XTest extension as if from a real mouse and keyboard, so text lands in whichever
 * window has the focus. XSync ends each piece of input, so the server has processed it before the
 * connection closes.
 */
#include "tools/desktop-driver/x_input.hpp"

#include <chrono>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include "tools/desktop-driver/x_connection.hpp"

namespace tools::desktop_driver {

namespace {

using detail::Connection;

// Where the channel's bits sit in a 24/32-bit visual's pixel.
int shift_of(unsigned long mask) {
    // Counts the zero bits below the mask: 0xff00 gives 8. A zero mask gives 0; without the test
    // for it the loop would not end.
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

}  // namespace

base::Result<core::record::RgbaFrame> screenshot(const std::string& display) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    const Window root = DefaultRootWindow(c.dpy);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(c.dpy, root, &attrs)) return base::fail("the root window of {} cannot be read", display);
    XImage* img = XGetImage(c.dpy, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
    if (!img) return base::fail("XGetImage failed on {}", display);
    core::record::RgbaFrame frame;
    frame.width = static_cast<std::uint32_t>(img->width);
    frame.height = static_cast<std::uint32_t>(img->height);
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
    for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            auto* out = &frame.pixels[(static_cast<std::size_t>(y) * frame.width + static_cast<std::size_t>(x)) * 4];
            // Mask first, then shift: pixel 0x336699 with red mask 0xff0000 gives 0x330000, then
            // 0x33. The channels are taken as 8 bits wide.
            out[0] = static_cast<std::uint8_t>((p & img->red_mask) >> rs);
            out[1] = static_cast<std::uint8_t>((p & img->green_mask) >> gs);
            out[2] = static_cast<std::uint8_t>((p & img->blue_mask) >> bs);
            out[3] = 255;
        }
    }
    XDestroyImage(img);
    return frame;
}

base::Result<void> click(const std::string& display, int x, int y) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    // Screen -1 means the one the pointer is on. CurrentTime is 0, which XTest reads as no delay,
    // so press and release follow at once.
    XTestFakeMotionEvent(c.dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(c.dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(c.dpy, 1, False, CurrentTime);
    XSync(c.dpy, False);
    return base::ok();
}

base::Result<void> type_ascii(const std::string& display, const std::string& text) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    const KeyCode shift = XKeysymToKeycode(c.dpy, XK_Shift_L);
    for (const char ch : text) {
        // Bytes of non-ASCII UTF-8 are refused whether char is signed or not: they are either
        // negative or above 0x7e. Characters before the refused one have already been typed.
        if (ch < 0x20 || ch > 0x7e) return base::fail("only printable ASCII is typed this way");
        // For printable ASCII the keysym equals the character code, so 'a' is 0x61.
        const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(ch));
        const KeyCode code = XKeysymToKeycode(c.dpy, sym);
        if (code == 0) return base::fail("no key gives '{}'", ch);
        // Shift when the key's first level is not the character itself.
        const bool shifted = XkbKeycodeToKeysym(c.dpy, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(c.dpy, shift, True, CurrentTime);
        XTestFakeKeyEvent(c.dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(c.dpy, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(c.dpy, shift, False, CurrentTime);
        XSync(c.dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return base::ok();
}

}  // namespace tools::desktop_driver
