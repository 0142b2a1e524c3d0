#pragma once
// Small operations the screens share: the connect field's check, copying with a short
// confirmation and the chat panel.
#include <optional>
#include <string>
#include <string_view>

#include "app/sessions/chat_state.hpp"
#include "app/toolkit/gui.hpp"

namespace app {

struct App;

// The message of an ID that is not nine digits.
inline constexpr std::string_view kBadIdMessage = "Kimlik 9 haneli bir sayı olmalı.";

// The connect step: the digits of `connect_id` checked; valid opens the partner password window,
// invalid sets the error.
void id_entry_filter(App& app);

// Puts the text on the clipboard and remembers (now, tag) for the "Kopyalandı" button text.
void copy_with_notice(App& app, toolkit::Gui& gui, std::string_view text, std::string_view tag);

// The chat panel of one side ("viewer_chat" or "host_chat") while `chat.open` is set: a right-hand
// panel, the whole width below 600 points of available width, else 300, holding the chat window.
// The text sent in this frame, or none; the caller sends it.
std::optional<std::string> chat_panel(ChatState& chat, toolkit::Gui& gui, std::string_view id);

}  // namespace app
