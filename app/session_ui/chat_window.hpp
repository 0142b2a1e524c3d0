#pragma once
// The chat of one session: bubbles of both sides, an input line and a round send button. Drawn
// into the current panel (the chat panel on the right of the window) on the GUI thread.
#include <optional>
#include <string>

#include <imgui.h>

#include "app/app_records.hpp"

namespace app::session_ui {

// Draws the window for `chat`. A message sent in this frame is appended to `chat.lines` as one's
// own and stored in `send` (the caller sends it to the other side); the header's "×" clears
// `chat.open`.
void chat_window(ChatState& chat, std::optional<std::string>& send);

// The bubble corners: radius 14 except the bottom corner on the writer's side (4).
struct BubbleCorners {
    float top_left = 14, top_right = 14, bottom_right = 14, bottom_left = 14;
    friend bool operator==(const BubbleCorners&, const BubbleCorners&) = default;
};
BubbleCorners bubble_corners(bool mine);

// True while a text field of the window holds the keyboard (typing then stays local).
bool text_field_has_keyboard();

}  // namespace app::session_ui
