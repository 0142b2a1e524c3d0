/*
 * Lists the monitors of an X screen, reads the root window's size and watches for layout changes.
 * ScreenWatch opens a connection of its own, subscribes to RandR notices and lets its owner poll
 * for a change, then read the new layout through the same query that other callers use. The watch
 * owns that connection and closes it when destroyed.
 */
#include "platform/x11/monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform::x11 {

std::vector<MonitorRect> query_monitors(_XDisplay* d) {
    std::vector<MonitorRect> out;
    const Window root = DefaultRootWindow(d);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Monitor lists came with RandR 1.5: a server with 1.4 falls through to the whole-screen entry
    // below, one with 1.5 or 2.0 is asked for its list.
    const bool has_monitors = XRRQueryExtension(d, &event_base, &error_base) &&
                              XRRQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    if (has_monitors) {
        int n = 0;
        XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
        for (int i = 0; list && i < n; ++i) {
            const auto& m = list[i];
            out.push_back({m.x, m.y, m.width, m.height, m.primary != 0});
        }
        if (list) XRRFreeMonitors(list);
        if (!out.empty()) return out;
    }
    const int screen = DefaultScreen(d);
    out.push_back({0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), true});
    return out;
}

base::Result<RootSize> root_size(_XDisplay* d) {
    Window root_back = 0;
    int x = 0;
    int y = 0;
    unsigned w = 0;
    unsigned h = 0;
    unsigned border = 0;
    unsigned depth = 0;
    // Asks the server, while DisplayWidth and DisplayHeight return values Xlib keeps on the client
    // side.
    if (!XGetGeometry(d, DefaultRootWindow(d), &root_back, &x, &y, &w, &h, &border, &depth))
        return base::fail("cannot read the root window size");
    return RootSize{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

base::Result<std::unique_ptr<ScreenWatch>> ScreenWatch::open(std::string_view display) {
    auto d = open_display(display);
    if (!d) return std::unexpected(d.error());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(d->get(), &event_base, &error_base) || !XRRQueryVersion(d->get(), &major, &minor) ||
        (major == 1 && minor < 2))
        return base::fail("the X server on {} has no RandR 1.2", display);
    XRRSelectInput(d->get(), DefaultRootWindow(d->get()),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSync(d->get(), False);
    return std::unique_ptr<ScreenWatch>(new ScreenWatch(std::move(*d)));
}

bool ScreenWatch::changed() {
    if (connection_lost(d_.get())) return true;
    bool any = false;
    // Nothing else is asked for on this connection: every event is one of the notifications.
    while (XPending(d_.get()) > 0) {
        XEvent ev;
        XNextEvent(d_.get(), &ev);
        any = true;
    }
    // XPending may itself run into the lost connection, so the flag is checked again; otherwise
    // this look would miss it.
    return any || connection_lost(d_.get());
}

std::vector<MonitorRect> ScreenWatch::monitors() {
    // An empty list comes only from here, since query_monitors returns at least one entry.
    if (connection_lost(d_.get())) return {};
    return query_monitors(d_.get());
}

}  // namespace platform::x11
