#pragma once
// What the session view last told the host about the pointer and the keyboard. Lives in
// `SessionEntry::input` and persists between frames and across reconnects.
#include <cstdint>
#include <vector>

namespace app::keys {

// A key sent down to the host: the toolkit's logical key (its number) and the keysym sent.
struct HeldKey {
    std::uint32_t key = 0;
    std::uint32_t sym = 0;
    friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

struct InputState {
    // Last remote pointer position sent.
    bool has_last = false;
    std::int32_t last_x = 0;
    std::int32_t last_y = 0;
    // Modifier flags last seen in a key event.
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    // Keys sent down and not yet sent up, in the order they went down. Their ups are always sent,
    // so no key stays down on the host.
    std::vector<HeldKey> held_keys;
    // Buttons (1 primary, 2 middle, 3 secondary) sent down and not yet sent up.
    std::vector<std::uint8_t> held_buttons;

    friend bool operator==(const InputState&, const InputState&) = default;
};

}  // namespace app::keys
