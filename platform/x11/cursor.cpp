/*
 * Follows the cursor shown on an X server and reads its image and position. Opening checks for
 * XFixes and asks for cursor notices; current_serial then drains the event queue to keep the
 * newest serial, and fetch_shape copies the image out and records its serial in the same field.
 * The display is borrowed, so it must outlive the source.
 */
#include "platform/x11/cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "platform/x11/display.hpp"

namespace platform::x11 {

base::Result<std::unique_ptr<CursorSource>> CursorSource::open(_XDisplay* d) {
    int event_base = 0;
    int error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) return base::fail("the X server has no XFixes extension");
    int major = 0;
    int minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    if (major < 2) return base::fail("XFixes {}.{} has no cursor images", major, minor);
    XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
    return std::unique_ptr<CursorSource>(new CursorSource(d, event_base));
}

std::optional<std::uint64_t> CursorSource::current_serial() {
    if (connection_lost(d_)) return std::nullopt;
    while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        // Extension events are numbered from a base the server assigns: with a base of 87 the
        // cursor notice arrives as type 88. Events of other types are taken off the queue and
        // dropped.
        if (ev.type == event_base_ + XFixesCursorNotify) {
            const auto* cn = reinterpret_cast<const XFixesCursorNotifyEvent*>(&ev);
            serial_ = cn->cursor_serial;
        }
    }
    return serial_;
}

std::optional<CursorPixels> CursorSource::fetch_shape() {
    if (connection_lost(d_)) return std::nullopt;
    XFixesCursorImage* img = XFixesGetCursorImage(d_);
    if (!img) return std::nullopt;
    CursorPixels s;
    s.serial = img->cursor_serial;
    s.xhot = img->xhot;
    s.yhot = img->yhot;
    s.w = img->width;
    s.h = img->height;
    s.argb.resize(static_cast<std::size_t>(s.w) * static_cast<std::size_t>(s.h));
    // Xlib hands the pixels as unsigned long, 32 significant bits each.
    for (std::size_t i = 0; i < s.argb.size(); ++i) s.argb[i] = static_cast<std::uint32_t>(img->pixels[i]);
    XFree(img);
    // Lets current_serial answer with this shape even when no cursor event has come yet.
    serial_ = s.serial;
    return s;
}

std::optional<PointerPos> CursorSource::pointer() {
    auto p = query_pointer(d_);
    if (!p) return std::nullopt;
    return PointerPos{p->x, p->y};
}

}  // namespace platform::x11
