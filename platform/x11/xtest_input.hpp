#pragma once
// Synthesised pointer and keyboard input through XTest, with the keymap lookups that turn a
// keysym into a keycode and, for a keysym the keymap lacks, a spare keycode bound to it.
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

    // The first keycode that gives `keysym` in column 0, else in column 1.
    std::optional<KeyPlace> find(std::uint32_t keysym);
    // Binds `keysym` to a spare keycode (one with no symbols at all) in both columns, so it gives
    // that keysym whatever Shift says; reuses the binding it already has. Keycodes in `busy`
    // (held down) are never rebound. None when no spare keycode is free.
    std::optional<std::uint8_t> bind_spare(std::uint32_t keysym, std::span<const std::uint8_t> busy);

private:
    XTestInput(DisplayPtr d, std::string name) : d_(std::move(d)), name_(std::move(name)) {}
    void refresh_keymap();
    void drain_events();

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
    std::vector<Spare> spares_;
    std::uint64_t tick_ = 0;
};

}  // namespace platform::x11
