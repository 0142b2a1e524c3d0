#pragma once
// Keys, pointer and keymap of an X display as a person and a checker see them: keys pressed by
// keysym through XTest (a keysym that no key gives is put on a spare key first), the pointer's
// place, the keys held down, and a small window that takes the keyboard focus and notes what it
// is typed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tools/desktop-driver/items.hpp"

namespace tools::desktop_driver {

// One key press or release by keysym (X11 keysyms; Unicode characters as 0x1000000 + code point).
base::Status key(const std::string& display, std::uint32_t keysym, bool down);
// Press, a short hold, and release.
base::Status tap(const std::string& display, std::uint32_t keysym);

// Text typed as a person's hands give it on the display's keymap as it stands: each character from
// the key that carries it, with Shift, AltGr or both for its level. Fails before typing anything
// when some character is on no key (Latin-1 and the Turkish letters are looked up).
// `pace`: how long each key is held and the pause after it (a steady typist by default; a fast one
// types a line of 2,000 characters in a few seconds).
struct TypingPace {
    std::chrono::milliseconds hold{20};
    std::chrono::milliseconds gap{40};
};
base::Status type_text(const std::string& display, std::string_view utf8, TypingPace pace = {});
// A key pressed while modifier keys are held, as Ctrl+V is: {XK_Control_L} and 'v'.
base::Status chord(const std::string& display, const std::vector<std::uint32_t>& modifiers, std::uint32_t keysym);
// The same chord in one go, modifiers let go at once after the key: a quick hand on a busy machine,
// whose program gets all of it between two frames.
base::Status quick_chord(const std::string& display, const std::vector<std::uint32_t>& modifiers,
                         std::uint32_t keysym);

// Moves the pointer to (x, y) of the root window.
base::Status move_pointer(const std::string& display, int x, int y);
// Moves the pointer to (x, y), or one pixel right of it when it is there already: every call is a
// motion, so that a window drawn on demand draws a frame (and a copy's widget records follow it).
base::Status nudge_pointer(const std::string& display, int x, int y);
// The left button pressed or released where the pointer is.
base::Status button(const std::string& display, bool down);
// Where the pointer is on the root window.
std::optional<Point> pointer_position(const std::string& display);

// The keycodes held down now (XQueryKeymap); empty when none is.
base::Result<std::vector<int>> keys_down(const std::string& display);

// True once a window manager announces itself on the display (_NET_SUPPORTING_WM_CHECK).
bool window_manager_running(const std::string& display);

// A plain window that holds the keyboard focus of its display and notes the keysym of every key
// pressed in it (level 2 while Shift is held), in order. Filled with `background` (0xRRGGBB).
class KeyCatcher {
public:
    static base::Result<std::unique_ptr<KeyCatcher>> open(const std::string& display, int x, int y, int width,
                                                          int height, std::uint32_t background = 0xffffff);
    KeyCatcher(const KeyCatcher&) = delete;
    KeyCatcher& operator=(const KeyCatcher&) = delete;
    ~KeyCatcher();

    // Takes the focus again (another client may have moved it).
    void focus();
    // The keysyms pressed so far.
    const std::vector<std::uint32_t>& pressed();

private:
    KeyCatcher() = default;
    void* display_ = nullptr;  // Display*
    unsigned long window_ = 0;
    std::vector<std::uint32_t> pressed_;
};

}  // namespace tools::desktop_driver
