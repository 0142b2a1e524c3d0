/*
 * Sends keyboard and pointer input to an X server through XTest and reads the input state back.
 * The free functions share no connection: each call opens the named display afresh, so a held key,
 * a spare-key binding or the pointer's place carries over in the server alone. key(), and with it
 * tap() and chord(), may bind a missing keysym to an empty key, while type_text() and
 * quick_chord() take the keymap as it stands. KeyCatcher differs in keeping one connection for its
 * lifetime, on which key events wait until pressed() collects them.
 */
#include "tools/desktop-driver/x_keys.hpp"

#include <chrono>
#include <thread>

#include "base/utf8.hpp"

// Last: Xlib's macros (Status among them) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "tools/desktop-driver/x_connection.hpp"

namespace tools::desktop_driver {

namespace {

using detail::Connection;

// A keycode that gives `keysym` at its first level, or a key without any symbol bound to it.
KeyCode keycode_for(Display* dpy, KeySym keysym) {
    // This also finds a keysym that an earlier call put on a spare key, so the release in a later
    // key() call reaches the same keycode as the press, and no second key is used up.
    if (const KeyCode code = XKeysymToKeycode(dpy, keysym); code != 0) return code;
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return 0;
    KeyCode spare = 0;
    // `map` holds `per` keysyms for each keycode from `min` on. With min 8, max 255 and per 7 the
    // search starts at k = 247, which is map[1729] and keycode 255, and goes down to the first key
    // whose places are all NoSymbol.
    for (int k = max - min; k >= 0 && spare == 0; --k) {
        bool empty = true;
        for (int i = 0; i < per && empty; ++i) empty = map[k * per + i] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(k + min);
    }
    XFree(map);
    if (spare == 0) return 0;
    // The keysym fills both the plain and the Shift place, so holding Shift does not change what
    // the key gives.
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(dpy, spare, 2, syms, 1);
    XSync(dpy, False);
    // The window's client reads the new keymap when its MappingNotify comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return spare;
}

// The keysym of a character: Latin-1 is its own; the Turkish letters outside it have X names.
KeySym keysym_of(char32_t c) {
    switch (c) {
    case U'Ğ': return 0x2ab;
    case U'ğ': return 0x2bb;
    case U'İ': return 0x2a9;
    case U'ı': return 0x2b9;
    case U'Ş': return 0x1aa;
    case U'ş': return 0x1ba;
    default: break;
    }
    // For example é, U+00E9, is keysym 0xe9. Control characters, line breaks and tabs among them,
    // get NoSymbol, so type_text() refuses a text that holds one.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return NoSymbol;
}

// A key of the first group and the level (0 plain, 1 Shift, 2 AltGr, 3 both) that gives `sym`.
struct KeyLevel {
    KeyCode code = 0;
    int level = 0;
};

std::optional<KeyLevel> find_key(Display* dpy, KeySym sym) {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    // Levels are the outer loop so that the fewest modifiers win: a symbol that is plain on one
    // key and behind AltGr on another is found at level 0.
    for (int level = 0; level < 4; ++level) {
        for (int code = min; code <= max; ++code) {
            if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, level) == sym)
                return KeyLevel{static_cast<KeyCode>(code), level};
        }
    }
    return std::nullopt;
}

// XSync waits until the server has handled the event, so the hold and gap sleeps of type_text()
// count from a press or release that has taken place.
void press_for(Display* dpy, KeyCode code, bool down) {
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
    XSync(dpy, False);
}

}  // namespace

// Works in two passes, first turning the whole text into keys and then typing them, so that bad
// UTF-8 or a character on no key ends the call before the first press. At the default pace a
// character takes about 60 ms: 20 held and 40 after it.
base::Result<void> type_text(const std::string& display, std::string_view utf8, TypingPace pace) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    std::vector<KeyLevel> keys;
    // The loop has no step of its own: next_utf8 moves `i` past the character it reads.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto cp = base::next_utf8(utf8, i);
        if (!cp) return base::fail("the text is not valid UTF-8");
        const KeySym sym = keysym_of(*cp);
        // NoSymbol must not reach find_key(), where it would match the first empty place of the
        // keymap.
        const auto at = sym == NoSymbol ? std::nullopt : find_key(c.dpy, sym);
        if (!at) return base::fail("no key of the keymap gives U+{:04X}", static_cast<std::uint32_t>(*cp));
        keys.push_back(*at);
    }
    const KeyCode shift = XKeysymToKeycode(c.dpy, XK_Shift_L);
    const KeyCode altgr = XKeysymToKeycode(c.dpy, XK_ISO_Level3_Shift);
    for (const KeyLevel& k : keys) {
        // Level 1 sets only `shifted`, level 2 only `third`, level 3 both. A capital B at level 1
        // becomes Shift down, key down, hold, key up, Shift up.
        const bool shifted = k.level == 1 || k.level == 3;
        const bool third = k.level >= 2;
        if (third && altgr == 0) return base::fail("the keymap has no AltGr for a third-level character");
        if (shifted) press_for(c.dpy, shift, true);
        if (third) press_for(c.dpy, altgr, true);
        press_for(c.dpy, k.code, true);
        std::this_thread::sleep_for(pace.hold);
        press_for(c.dpy, k.code, false);
        if (third) press_for(c.dpy, altgr, false);
        if (shifted) press_for(c.dpy, shift, false);
        std::this_thread::sleep_for(pace.gap);
    }
    return base::ok();
}

// Each step goes through key() or tap() on a connection of its own; the modifiers stay down
// between them because the server keeps that state.
base::Result<void> chord(const std::string& display, const std::vector<std::uint32_t>& modifiers, std::uint32_t keysym) {
    for (const std::uint32_t m : modifiers) {
        if (auto st = key(display, m, true); !st) return st;
    }
    // Modifiers first, as fingers do: the key comes while they are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto st = tap(display, keysym);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        // The releases go on after a failed tap, so that the modifiers do not stay down; the first
        // error is the one returned.
        if (auto up = key(display, *it, false); !up && st) st = up;
    }
    return st;
}

// All keycodes are looked up before the first event, so an unknown keysym fails with nothing
// pressed. No spare key is bound here, as key() would do with its 100 ms wait.
base::Result<void> quick_chord(const std::string& display, const std::vector<std::uint32_t>& modifiers,
                               std::uint32_t keysym) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    std::vector<KeyCode> mods;
    for (const std::uint32_t m : modifiers) {
        const KeyCode code = XKeysymToKeycode(c.dpy, m);
        if (code == 0) return base::fail("no key gives the keysym {:#x}", m);
        mods.push_back(code);
    }
    const KeyCode code = XKeysymToKeycode(c.dpy, keysym);
    if (code == 0) return base::fail("no key gives the keysym {:#x}", keysym);
    // No sync or sleep comes between the events: Ctrl+V goes out as Control down, V down, V up,
    // Control up, and the one XSync at the end waits for them all.
    for (const KeyCode m : mods) XTestFakeKeyEvent(c.dpy, m, True, CurrentTime);
    XTestFakeKeyEvent(c.dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(c.dpy, code, False, CurrentTime);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) XTestFakeKeyEvent(c.dpy, *it, False, CurrentTime);
    XSync(c.dpy, False);
    return base::ok();
}

base::Result<void> key(const std::string& display, std::uint32_t keysym, bool down) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    const KeyCode code = keycode_for(c.dpy, keysym);
    if (code == 0) return base::fail("no key can give the keysym {:#x}", keysym);
    XTestFakeKeyEvent(c.dpy, code, down ? True : False, CurrentTime);
    XSync(c.dpy, False);
    return base::ok();
}

// A tap takes about 100 ms: 60 held and 40 after the release, which keeps two taps in a row apart.
base::Result<void> tap(const std::string& display, std::uint32_t keysym) {
    if (auto st = key(display, keysym, true); !st) return st;
    // Held as a finger holds it: a window drawn on demand sees the key down in a frame of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto st = key(display, keysym, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return st;
}

base::Result<void> move_pointer(const std::string& display, int x, int y) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    // Screen -1 stands for the screen the pointer is on; x and y are absolute.
    XTestFakeMotionEvent(c.dpy, -1, x, y, CurrentTime);
    XSync(c.dpy, False);
    return base::ok();
}

base::Result<void> nudge_pointer(const std::string& display, int x, int y) {
    const auto now = pointer_position(display);
    // With the pointer at (100, 50), a call for that place goes to (101, 50) and the next one back
    // to (100, 50). An unknown position counts as elsewhere and gives a plain move.
    const bool there = now && now->x == x && now->y == y;
    return move_pointer(display, there ? x + 1 : x, y);
}

// The button stays down until a call with `down` false, so move_pointer() calls in between make a
// drag.
base::Result<void> button(const std::string& display, bool down) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    XTestFakeButtonEvent(c.dpy, 1, down ? True : False, CurrentTime);
    XSync(c.dpy, False);
    return base::ok();
}

std::optional<Point> pointer_position(const std::string& display) {
    Connection c(display);
    if (!c.dpy) return std::nullopt;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False means that the pointer is on another screen than this root window.
    if (!XQueryPointer(c.dpy, DefaultRootWindow(c.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return Point{rx, ry};
}

base::Result<std::vector<int>> keys_down(const std::string& display) {
    Connection c(display);
    if (!c.dpy) return base::fail("the display {} cannot be opened", display);
    char keys[32] = {};
    XQueryKeymap(c.dpy, keys);
    std::vector<int> down;
    for (int i = 0; i < 256; ++i) {
        // One bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4. The result is
        // therefore in rising order.
        if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    }
    return down;
}

bool window_manager_running(const std::string& display) {
    Connection c(display);
    if (!c.dpy) return false;
    // With True the atom is only looked up, not created: None means that no client has ever named
    // it on this server, so the property cannot exist.
    const Atom check = XInternAtom(c.dpy, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The call also succeeds when the property is absent or of another type, with no items
    // returned, hence the test of `n`.
    const bool found = XGetWindowProperty(c.dpy, DefaultRootWindow(c.dpy), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &n, &after, &data) == Success &&
                       n == 1;
    if (data) XFree(data);
    return found;
}

base::Result<std::unique_ptr<KeyCatcher>> KeyCatcher::open(const std::string& display, int x, int y, int width,
                                                           int height, std::uint32_t background) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return base::fail("the display {} cannot be opened", display);
    std::unique_ptr<KeyCatcher> k(new KeyCatcher());
    // Set first, so that the destructor closes the connection however this function is left.
    k->display_ = dpy;
    const int screen = DefaultScreen(dpy);
    XSetWindowAttributes attrs{};
    XColor colour{};
    // Multiplying by 257 spreads 8 bits over X's 16-bit range: 0xff becomes 0xffff and 0x80
    // becomes 0x8080.
    colour.red = static_cast<unsigned short>(((background >> 16) & 0xff) * 257);
    colour.green = static_cast<unsigned short>(((background >> 8) & 0xff) * 257);
    colour.blue = static_cast<unsigned short>((background & 0xff) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    attrs.background_pixel =
        XAllocColor(dpy, DefaultColormap(dpy, screen), &colour) ? colour.pixel : WhitePixel(dpy, screen);
    // Keeps a window manager from placing or framing the window; it stays at (x, y) and has to
    // take the focus itself.
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask;
    k->window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy, k->window_);
    XSync(dpy, False);
    // A window can take the focus only once it is viewable.
    for (int i = 0; i < 50; ++i) {
        // Up to 50 looks, 20 ms apart, so the wait is about one second at most.
        XWindowAttributes wa{};
        if (XGetWindowAttributes(dpy, k->window_, &wa) && wa.map_state == IsViewable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    k->focus();
    return k;
}

KeyCatcher::~KeyCatcher() {
    auto* dpy = static_cast<Display*>(display_);
    if (!dpy) return;
    XDestroyWindow(dpy, window_);
    XCloseDisplay(dpy);
}

// Returns after the server has handled the request, so keys sent next from another connection come
// to this window unless the focus moves again.
void KeyCatcher::focus() {
    auto* dpy = static_cast<Display*>(display_);
    XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
    XSync(dpy, False);
}

// Takes in the events waiting now, without blocking for more, and adds them to those of earlier
// calls. The reference is to the member itself, so its contents grow with the next call.
const std::vector<std::uint32_t>& KeyCatcher::pressed() {
    auto* dpy = static_cast<Display*>(display_);
    while (XPending(dpy) > 0) {
        XEvent e{};
        XNextEvent(dpy, &e);
        if (e.type != KeyPress) continue;
        // Asked afresh each time: the host binds its spare keys while it types.
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(e.xkey.keycode), 1, &per);
        if (!syms) continue;
        // Shift counts only if the key has a second symbol; otherwise the plain one is noted.
        // Shift's own press is an entry too, so a typed capital A gives XK_Shift_L and then A.
        const int level = (e.xkey.state & ShiftMask) && per > 1 && syms[1] != NoSymbol ? 1 : 0;
        pressed_.push_back(static_cast<std::uint32_t>(syms[level]));
        XFree(syms);
    }
    return pressed_;
}

}  // namespace tools::desktop_driver
