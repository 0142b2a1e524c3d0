/*
 * Opens and closes X connections and records, per connection, what Xlib reports through its
 * process-wide handlers. The handlers write protocol error counts and lost connections to one
 * mutex-guarded book, which take_error_count and connection_lost read. query_pointer consults that
 * book before it sends a request.
 */
#include "platform/x11/display.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace platform::x11 {
namespace {

struct ErrorBook {
    std::mutex m;
    std::map<Display*, int> errors;
    std::map<Display*, bool> lost;
};

ErrorBook& book() {
    // Never destroyed: threads with X connections (clipboard readers) may end after static
    // destruction at process exit and still look their display up here.
    static auto* b = new ErrorBook();
    return *b;
}

int on_error(Display* d, XErrorEvent*) {
    std::lock_guard lock(book().m);
    ++book().errors[d];
    return 0;
}

int on_io_error(Display* d) {
    std::lock_guard lock(book().m);
    book().lost[d] = true;
    return 0;
}

// Returning from here leaves the connection marked dead instead of ending the process.
void on_io_exit(Display* d, void*) { on_io_error(d); }

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_error);
        XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

void DisplayCloser::operator()(_XDisplay* d) const {
    if (!d) return;
    {
        // The lock ends with this block, before XCloseDisplay: closing can still run the error
        // handlers, which take the same non-recursive mutex and would deadlock.
        std::lock_guard lock(book().m);
        book().errors.erase(d);
        book().lost.erase(d);
    }
    XCloseDisplay(d);
}

std::string display_from_env() {
    const char* v = std::getenv("DISPLAY");
    return v ? std::string(v) : std::string();
}

base::Result<DisplayPtr> open_display(std::string_view name) {
    install_handlers_once();
    if (name.empty()) return base::fail("no X display");
    // A string_view need not end in a null byte, and XOpenDisplay takes a C string.
    const std::string n(name);
    Display* d = XOpenDisplay(n.c_str());
    if (!d) return base::fail("cannot open X display {}", n);
    XSetIOErrorExitHandler(d, on_io_exit, nullptr);
    return DisplayPtr(d);
}

// Errors arrive asynchronously, so a caller has to sync first. After two failed requests and an
// XSync this returns 2, and a second call returns 0 because the entry is erased.
int take_error_count(_XDisplay* d) {
    std::lock_guard lock(book().m);
    auto it = book().errors.find(d);
    if (it == book().errors.end()) return 0;
    const int n = it->second;
    book().errors.erase(it);
    return n;
}

bool connection_lost(_XDisplay* d) {
    std::lock_guard lock(book().m);
    auto it = book().lost.find(d);
    return it != book().lost.end() && it->second;
}

std::optional<PointerState> query_pointer(_XDisplay* d) {
    if (connection_lost(d)) return std::nullopt;
    Window root = 0;
    Window child = 0;
    int wx = 0;
    int wy = 0;
    PointerState p;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask)) return std::nullopt;
    return p;
}

}  // namespace platform::x11
