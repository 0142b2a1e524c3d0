#pragma once
// Synthesised pointer and keyboard input through XTest, with the keymap lookups that turn a
// keysym into a keycode and, for a character the keymap lacks, a spare keycode bound to it.
//
// A character may stand in the keymap under either of its keysyms: the Unicode one (0x1000000 + c)
// the viewer sends, or the named one of the older keysym sets (idotless, gbreve, scedilla ...),
// which keyboard maps such as the Turkish one use. Both are the same letter to a reader.
//
// A program reads a key press as whatever the keycode means when it looks it up, which may be
// well after the press on a busy machine: a keycode rebound meanwhile reads as its new letter. So
// spare keycodes keep their letters as long as they can (all the keymap leaves empty, in turn),
// and a binding is read back from the server before a key goes to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/x11/display.hpp"
#include "platform/x11/monitors.hpp"

namespace platform::x11 {

// Where a keysym sits in the core keymap: column 0 unshifted, column 1 shifted.
struct KeyPlace {
    std::uint8_t keycode = 0;
    int column = 0;
};

class XTestInput {
public:
    // Fails when the display cannot be opened or has no XTest.
    static base::Result<std::unique_ptr<XTestInput>> open(std::string_view display);
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;
    ~XTestInput();  // unbinds the spare keycodes it bound

    const std::string& display_name() const { return name_; }
    // True once the server connection broke; the owner should open a new one.
    bool lost() const { return connection_lost(d_.get()); }

    // Each sends one request and flushes; none waits for the server.
    void motion(std::int32_t x, std::int32_t y);
    void button(unsigned button, bool down);
    void key(std::uint8_t keycode, bool down);

    base::Result<RootSize> desktop();

    // Whether Shift, and whether Caps Lock, are in effect on the server now (any keyboard).
    struct Modifiers {
        bool shift = false;
        bool lock = false;
    };
    Modifiers modifiers();

    // The first keycode that gives `keysym` in column 0, else in column 1; with `column`, only in
    // that one. A character's keysym matches every keysym of the same character. The keymap is
    // read afresh when it changed (MappingNotify).
    std::optional<KeyPlace> find(std::uint32_t keysym, std::optional<int> column = std::nullopt);
    // Binds `keysym` to a spare keycode (one the keymap leaves without symbols) in both columns, so
    // it gives that keysym whatever Shift says; reuses the binding it already has, else takes a
    // free spare, else rebinds the one used longest ago. Keycodes in `busy` (held down) are never
    // rebound. None when no spare keycode can be had.
    std::optional<std::uint8_t> bind_spare(std::uint32_t keysym, std::span<const std::uint8_t> busy);

    // The character a keysym stands for (0 for none): named keys, keypad and function keys give none.
    static std::uint32_t character_of(std::uint32_t keysym);

private:
    XTestInput(DisplayPtr d, std::string name) : d_(std::move(d)), name_(std::move(name)) {}
    void refresh_keymap();
    void drain_events();
    void follow_spares();
    bool bound_on_server(std::uint8_t keycode, std::uint32_t keysym);

    struct Spare {
        std::uint8_t keycode = 0;
        std::uint32_t keysym = 0;  // 0: unbound
        std::uint64_t used = 0;
    };

    DisplayPtr d_;
    std::string name_;
    bool keymap_valid_ = false;
    int min_keycode_ = 8;
    int per_keycode_ = 0;
    std::vector<std::uint32_t> keymap_;  // (keycode - min) * per_keycode + column
    std::vector<std::uint32_t> chars_;   // the character of each keysym there, 0 for none
    std::vector<Spare> spares_;
    std::uint64_t tick_ = 0;
};

}  // namespace platform::x11
