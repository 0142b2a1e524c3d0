#pragma once
// What the session view last told the host about the pointer and the keyboard. Lives in
// `SessionEntry::input` and persists between frames and across reconnects.
#include <cstdint>
#include <vector>

namespace app::keys {

struct InputState {
    // Last remote pointer position sent.
    bool has_last = false;
    std::int32_t last_x = 0;
    std::int32_t last_y = 0;
    // Modifier flags last seen in a key event.
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    // Keysyms sent down and not yet sent up, in the order they went down. Their ups are always
    // sent, so no key stays down on the host.
    std::vector<std::uint32_t> held_keys;
    // Buttons (1 primary, 2 middle, 3 secondary) sent down and not yet sent up.
    std::vector<std::uint8_t> held_buttons;

    friend bool operator==(const InputState&, const InputState&) = default;
};

}  // namespace app::keys
