#pragma once
// The session view's input for the host: one frame of the toolkit's events in, the host's input
// events out, in order. Pure functions over the events and the session's InputState.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/keys/input_state.hpp"
#include "app/keys/map_pointer.hpp"
#include "app/toolkit/gui.hpp"
#include "core/extras/session_msg.hpp"

namespace app::keys {

inline constexpr std::uint32_t keysym_control_l = 0xFFE3;
inline constexpr std::uint32_t keysym_alt_l = 0xFFE9;
inline constexpr std::uint32_t keysym_shift_l = 0xFFE1;
inline constexpr std::uint32_t keysym_delete = 0xFFFF;

// Where the picture lies in the view. `picture` is the rectangle over which the remote pixels are
// laid out (in 1:1 mode the whole picture at its scrolled place); pointer events count only
// inside `visible`, the part of it on screen (the same rectangle when the picture is fitted).
struct PictureArea {
    PictureRect picture;
    PictureRect visible;
};

// The keysym of a logical key, or none (F13 and above, punctuation; letters, digits and Space
// unless Ctrl or Alt is held, since those arrive as text).
std::optional<std::uint32_t> keysym_for_key(toolkit::Key key, bool ctrl_or_alt);

// The keysym of one typed character, or none for control characters.
std::optional<std::uint32_t> keysym_for_char(char32_t c);

// Translates one frame of events. `keyboard_taken` is set while a widget of the window holds the
// keyboard focus (the chat field): key and text events are dropped then, and keys held on the
// host are released first. A focus-lost event releases everything held.
std::vector<core::extras::InputEvent> translate_input(std::span<const toolkit::Event> events,
                                                      const PictureArea& area, std::uint64_t remote_w,
                                                      std::uint64_t remote_h, InputState& input,
                                                      bool keyboard_taken);

// Ups for every key, modifier and button held on the host, leaving `input` with nothing held.
// For a session that loses the keyboard and pointer (another tab, the card instead of the picture).
std::vector<core::extras::InputEvent> release_held(InputState& input);

// Ups for the keys and modifiers only (buttons follow the pointer).
std::vector<core::extras::InputEvent> release_keys(InputState& input);

// Appends Move(x, y) unless it is the position sent last; the position becomes the last one.
void queue_move(InputState& input, std::int32_t x, std::int32_t y, std::vector<core::extras::InputEvent>& out);

}  // namespace app::keys

namespace app {

// Appends a Move to `out` unless (x, y) is the last position sent (keys::queue_move).
void queue_pointer_move(keys::InputState& input, std::int32_t x, std::int32_t y,
                        std::vector<core::extras::InputEvent>& out);

}  // namespace app
