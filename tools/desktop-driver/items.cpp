/*
 * Locates a program's window and widgets from outside the process, so that a driver can aim the
 * pointer at them. Windows are found by title through a search of the X window tree, and widget
 * rectangles come from a file of JSON-like records. wait_item joins the two, adding a rectangle's
 * centre to the window's origin and retrying until the deadline. Each window query opens and
 * closes its own X connection, so no state is kept between calls.
 */
#include "tools/desktop-driver/items.hpp"

#include "tools/desktop-driver/x_keys.hpp"

#include <fstream>
#include <regex>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace tools::desktop_driver {

namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            if (s[i] == 'u' && i + 4 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
                // Lands on the last hex digit; the loop's own step then passes it.
                i += 4;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The window's UTF-8 title (_NET_WM_NAME): a title outside Latin-1, a brand's name for instance,
// stands in WM_NAME as compound text, which XFetchName does not give back.
bool utf8_title_is(Display* dpy, Window w, const std::string& title) {
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) != Success) {
        return false;
    }
    // Format 8 means the items are bytes, so count is the title's length in bytes.
    const bool same = data && type == utf8 && format == 8 &&
                      std::string(reinterpret_cast<const char*>(data), count) == title;
    if (data) XFree(data);
    return same;
}

// Depth-first search that returns the first match. The root is depth 0 and children are listed
// down to depth 4, so windows up to depth 5 are compared.
std::optional<Window> find_named(Display* dpy, Window w, const std::string& title, int depth) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool same = title == name;
        XFree(name);
        if (same) return w;
    }
    if (utf8_title_is(dpy, w, title)) return w;
    if (depth > 4) return std::nullopt;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root_ret, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    // The loop ends on a match without returning, so the child list is still freed.
    for (unsigned i = 0; i < n && !found; ++i) found = find_named(dpy, children[i], title, depth + 1);
    if (children) XFree(children);
    return found;
}

}  // namespace

// Takes one record per line. The search is not anchored, so text around the matched fields is
// ignored, and a file that cannot be opened yields an empty list.
std::vector<Item> read_items(const std::filesystem::path& file) {
    static const std::regex line_re(
        R"re(\{"label":"((?:[^"\\]|\\.)*)","id":"((?:[^"\\]|\\.)*)","x0":([-0-9.]+),"y0":([-0-9.]+),"x1":([-0-9.]+),"y1":([-0-9.]+))re");
    std::vector<Item> items;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, line_re)) continue;
        items.push_back(Item{unescape(m[1]), unescape(m[2]), std::stof(m[3]), std::stof(m[4]), std::stof(m[5]),
                             std::stof(m[6])});
    }
    return items;
}

std::optional<Point> window_origin(const std::string& display, const std::string& title) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    std::optional<Point> at;
    const Window root = DefaultRootWindow(dpy);
    if (auto w = find_named(dpy, root, title, 0)) {
        int x = 0, y = 0;
        Window child;
        // Translating the window's own corner gives root coordinates even when a window manager
        // has put the window inside a frame, where its stored position would be relative to that
        // frame.
        if (XTranslateCoordinates(dpy, *w, root, 0, 0, &x, &y, &child)) at = Point{x, y};
    }
    XCloseDisplay(dpy);
    return at;
}

std::optional<Point> window_size(const std::string& display, const std::string& title) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return std::nullopt;
    std::optional<Point> size;
    if (auto w = find_named(dpy, DefaultRootWindow(dpy), title, 0)) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(dpy, *w, &attrs)) size = Point{attrs.width, attrs.height};
    }
    XCloseDisplay(dpy);
    return size;
}

// Reads both the origin and the records afresh on each round, so a moved window or a new layout is
// picked up. With the origin at (100, 50) and a rectangle from (10, 20) to (31, 40), the centre is
// (20.5, 30), cut to (20, 30), and the result is (120, 80).
std::optional<Point> wait_item(const std::string& display, const std::string& title,
                               const std::filesystem::path& file, const std::string& label,
                               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto origin = window_origin(display, title)) {
            for (const auto& it : read_items(file)) {
                if (it.label != label && it.id != label) continue;
                return Point{origin->x + static_cast<int>((it.x0 + it.x1) / 2),
                             origin->y + static_cast<int>((it.y0 + it.y1) / 2)};
            }
            // A real motion on every look, also across calls: a caller polling with short limits
            // would otherwise move the pointer to the same spot each time, which draws no frame.
            (void)nudge_pointer(display, origin->x + 5, origin->y + 5);
        }
        // Checked after the look, so even a zero limit gets one full try.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace tools::desktop_driver
