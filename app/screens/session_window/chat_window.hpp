#pragma once
// The chat of one session: bubbles of both sides, an input line and a round send button. Drawn
// into the current panel (the chat panel on the right of the window) on the GUI thread.
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/sessions/chat_state.hpp"
#include "app/toolkit/gui.hpp"

namespace app::session_ui {

// Draws the window for `chat`. A message sent in this frame is appended to `chat.lines` as one's
// own and stored in `send` (the caller sends it to the other side); the header's "×" clears
// `chat.open`.
void chat_window(ChatState& chat, std::optional<std::string>& send);

// The chat panel of one side ("viewer_chat" or "host_chat") while `chat.open` is set: a right-hand
// panel, white with a 1-point border, the whole available width below 600 points, else 300; the
// chat window inside. Returns the text sent in this frame; the caller sends it (ViewerCommand
// SendChat, or HostCommand SendChat).
std::optional<std::string> chat_panel(ChatState& chat, toolkit::Gui& gui, std::string_view id);

// What the input box and the margin under it take at the foot of the chat panel.
inline constexpr float kChatInputFoot = 58;

// The bubble corners: radius 14 except the bottom corner on the writer's side (4).
struct BubbleCorners {
    float top_left = 14, top_right = 14, bottom_right = 14, bottom_left = 14;
    friend bool operator==(const BubbleCorners&, const BubbleCorners&) = default;
};
BubbleCorners bubble_corners(bool mine);

// True while a text field of the window holds the keyboard (typing then stays local).
bool text_field_has_keyboard();

}  // namespace app::session_ui
