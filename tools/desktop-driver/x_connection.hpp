#pragma once
// One short-lived Xlib connection of the driver, closed when it goes out of scope.
#include <string>

#include <X11/Xlib.h>

namespace tools::desktop_driver::detail {

struct Connection {
    explicit Connection(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {}
    ~Connection() {
        if (dpy) XCloseDisplay(dpy);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* dpy;
};

}  // namespace tools::desktop_driver::detail
