// Kept apart from native_window.cpp: Xlib's macros (None, Bool, Status ...) stay out of it.
#include "app/toolkit/drag_over.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlibint.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>

namespace app::toolkit {

namespace {

// The protocol version GLFW 3.3 speaks: it ignores drags of a later one.
constexpr unsigned long glfw_xdnd_version = 5;
// Bounds what one poll of the connection can pile up.
constexpr std::size_t max_seen = 256;
constexpr std::uint32_t max_types = 1024;

using WireProc = Bool (*)(Display*, XEvent*, xEvent*);

// One drag-and-drop message, or the end of a window, as it came off the wire.
struct Seen {
    enum class Kind : std::uint8_t { Enter, Position, Leave, Drop, Destroyed };
    Kind kind = Kind::Position;
    Window window = 0;        // the drag's source, or the window that went away
    unsigned long flags = 0;  // Enter: the version in the top byte; bit 0: the types are in a property
    std::array<Atom, 3> types{};
};

// What Xlib's event conversion shares with the GUI thread. Xlib runs the hooks with the display
// locked, on whichever thread reads the connection: they copy and call nothing of Xlib. The
// display's lock comes before `m`, so nothing holds `m` while calling Xlib.
struct Hooks {
    std::mutex m;
    Window target = 0;
    Atom enter = 0, position = 0, leave = 0, drop = 0;
    std::deque<Seen> seen;
    // The conversions ours stand in front of; Xlib's own until they are known.
    std::atomic<WireProc> previous_client{nullptr};
    std::atomic<WireProc> previous_destroy{nullptr};
};

Hooks& hooks() {
    // Never destroyed: a connection read late at exit may still look here.
    static auto* h = new Hooks();
    return *h;
}

unsigned long word(long v) { return static_cast<unsigned long>(v) & 0xffffffffUL; }

void push(Hooks& h, const Seen& s) {
    // A drag's moves come many times a second; one after another of the same source adds nothing.
    if (s.kind == Seen::Kind::Position && !h.seen.empty() && h.seen.back().kind == Seen::Kind::Position &&
        h.seen.back().window == s.window)
        return;
    if (h.seen.size() >= max_seen) h.seen.pop_front();
    h.seen.push_back(s);
}

void note_client_message(Hooks& h, const XClientMessageEvent& e) {
    if (e.window != h.target || e.format != 32) return;
    Seen s;
    if (e.message_type == h.enter) {
        s.kind = Seen::Kind::Enter;
        s.flags = word(e.data.l[1]);
        for (std::size_t i = 0; i < s.types.size(); ++i) s.types[i] = word(e.data.l[2 + i]);
    } else if (e.message_type == h.position) {
        s.kind = Seen::Kind::Position;
    } else if (e.message_type == h.leave) {
        s.kind = Seen::Kind::Leave;
    } else if (e.message_type == h.drop) {
        s.kind = Seen::Kind::Drop;
    } else {
        return;
    }
    s.window = word(e.data.l[0]);
    push(h, s);
}

Bool convert(const std::atomic<WireProc>& previous, Display* d, XEvent* re, xEvent* wire) {
    const WireProc p = previous.load();
    return p != nullptr ? p(d, re, wire) : _XWireToEvent(d, re, wire);
}

Bool on_client_message(Display* d, XEvent* re, xEvent* wire) {
    Hooks& h = hooks();
    const Bool kept = convert(h.previous_client, d, re, wire);
    if (kept) {
        std::lock_guard lock(h.m);
        note_client_message(h, re->xclient);
    }
    return kept;
}

Bool on_destroy(Display* d, XEvent* re, xEvent* wire) {
    Hooks& h = hooks();
    const Bool kept = convert(h.previous_destroy, d, re, wire);
    if (kept) {
        std::lock_guard lock(h.m);
        push(h, Seen{Seen::Kind::Destroyed, re->xdestroywindow.window, 0, {}});
    }
    return kept;
}

void install(Display* d, int type, WireProc ours, std::atomic<WireProc>& previous) {
    previous = nullptr;
    const WireProc p = XESetWireToEvent(d, type, ours);
    previous = p == ours ? nullptr : p;
}

WireProc restored(const std::atomic<WireProc>& previous) {
    const WireProc p = previous.load();
    return p != nullptr ? p : _XWireToEvent;
}

// A drag source may go away before GLFW answers its message: the answer, a SendEvent to the gone
// window, then fails with BadWindow, which Xlib's default handler makes fatal to the program. That
// error on the window's connection is dropped; every other goes where it went before.
std::atomic<Display*> answers_display{nullptr};
std::atomic<XErrorHandler> errors_before{nullptr};

int on_x_error(Display* d, XErrorEvent* e) {
    if (d == answers_display.load() && e->error_code == BadWindow && e->request_code == X_SendEvent) return 0;
    const XErrorHandler p = errors_before.load();
    return p != nullptr ? p(d, e) : _XDefaultError(d, e);
}

void keep_answers_to_gone_sources_harmless(Display* d) {
    answers_display = d;
    const XErrorHandler p = XSetErrorHandler(on_x_error);
    errors_before = p == on_x_error ? nullptr : p;
}

void stop_keeping_answers_harmless() {
    answers_display = nullptr;
    // Only while ours is still the handler: one set after it stays.
    const XErrorHandler current = XSetErrorHandler(errors_before.load());
    if (current != on_x_error) XSetErrorHandler(current);
}

}  // namespace

struct DragOver::Watch {
    Display* display = nullptr;
    xcb_connection_t* conn = nullptr;
    Window target = 0;
    Atom type_list = 0;
    Atom uri_list = 0;

    // The drag now over the window.
    Window source = 0;
    bool files = false;
    bool over = false;
    // The source whose end this connection is told of, and its event mask before that.
    Window watched = 0;
    std::uint32_t saved_mask = 0;

    void apply(const Seen& s) {
        switch (s.kind) {
        case Seen::Kind::Enter:
            begin(s);
            break;
        case Seen::Kind::Position:
            if (s.window == source && files) over = true;
            break;
        case Seen::Kind::Leave:
        case Seen::Kind::Drop:
            if (s.window == source) end();
            break;
        case Seen::Kind::Destroyed:
            if (s.window == watched) {
                watched = 0;
                end();
            }
            break;
        }
    }

    // A new drag replaces one that never said it left.
    void begin(const Seen& s) {
        end();
        source = s.window;
        files = (s.flags >> 24) <= glfw_xdnd_version && offers_files(s);
        // A source already gone ends its drag here.
        if (files && !watch(source)) {
            source = 0;
            files = false;
        }
    }

    void end() {
        unwatch();
        source = 0;
        files = false;
        over = false;
    }

    bool offers_files(const Seen& s) const {
        if ((s.flags & 1) == 0) {
            for (const Atom t : s.types)
                if (t == uri_list) return true;
            return false;
        }
        // The whole list is a property of the source window, as GLFW reads it too.
        const auto cookie = xcb_get_property(conn, 0, static_cast<xcb_window_t>(s.window),
                                             static_cast<xcb_atom_t>(type_list), XCB_ATOM_ATOM, 0, max_types);
        xcb_generic_error_t* error = nullptr;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(conn, cookie, &error);
        std::free(error);
        if (reply == nullptr) return false;
        bool found = false;
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            const int n = xcb_get_property_value_length(reply) / 4;
            for (int i = 0; i < n && !found; ++i) found = atoms[i] == uri_list;
        }
        std::free(reply);
        return found;
    }

    // Asks to be told when the source window goes away (a source that ends without a leave);
    // false when it is gone already. Checked requests: an error comes back here, never to the
    // connection's error handler.
    bool watch(Window w) {
        if (w == target) return false;
        const auto win = static_cast<xcb_window_t>(w);
        xcb_generic_error_t* error = nullptr;
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, win), &error);
        std::free(error);
        if (attrs == nullptr) return false;
        saved_mask = attrs->your_event_mask;
        std::free(attrs);
        const std::uint32_t mask = saved_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        if (xcb_generic_error_t* e = xcb_request_check(conn, xcb_change_window_attributes_checked(
                                                                 conn, win, XCB_CW_EVENT_MASK, &mask))) {
            std::free(e);
            return false;
        }
        watched = w;
        return true;
    }

    void unwatch() {
        if (watched == 0) return;
        const std::uint32_t mask = saved_mask;
        std::free(xcb_request_check(conn, xcb_change_window_attributes_checked(
                                              conn, static_cast<xcb_window_t>(watched), XCB_CW_EVENT_MASK, &mask)));
        watched = 0;
    }
};

DragOver::DragOver(GLFWwindow* window) {
    Display* d = glfwGetX11Display();
    const Window target = window != nullptr ? glfwGetX11Window(window) : 0;
    if (d == nullptr || target == 0) return;
    auto w = std::make_unique<Watch>();
    w->display = d;
    w->conn = XGetXCBConnection(d);
    w->target = target;
    w->type_list = XInternAtom(d, "XdndTypeList", False);
    w->uri_list = XInternAtom(d, "text/uri-list", False);
    if (w->conn == nullptr) return;
    const Atom enter = XInternAtom(d, "XdndEnter", False);
    const Atom position = XInternAtom(d, "XdndPosition", False);
    const Atom leave = XInternAtom(d, "XdndLeave", False);
    const Atom drop = XInternAtom(d, "XdndDrop", False);
    Hooks& h = hooks();
    {
        std::lock_guard lock(h.m);
        h.target = target;
        h.enter = enter;
        h.position = position;
        h.leave = leave;
        h.drop = drop;
        h.seen.clear();
    }
    install(d, ClientMessage, on_client_message, h.previous_client);
    install(d, DestroyNotify, on_destroy, h.previous_destroy);
    keep_answers_to_gone_sources_harmless(d);
    watch_ = std::move(w);
}

DragOver::~DragOver() {
    if (!watch_) return;
    watch_->end();
    stop_keeping_answers_harmless();
    Hooks& h = hooks();
    XESetWireToEvent(watch_->display, ClientMessage, restored(h.previous_client));
    XESetWireToEvent(watch_->display, DestroyNotify, restored(h.previous_destroy));
    std::lock_guard lock(h.m);
    h.seen.clear();
    h.target = 0;
}

bool DragOver::update() {
    if (!watch_) return false;
    std::deque<Seen> seen;
    {
        std::lock_guard lock(hooks().m);
        seen.swap(hooks().seen);
    }
    const bool before = watch_->over;
    for (const Seen& s : seen) watch_->apply(s);
    return watch_->over != before;
}

bool DragOver::files_over() const { return watch_ && watch_->over; }

}  // namespace app::toolkit
