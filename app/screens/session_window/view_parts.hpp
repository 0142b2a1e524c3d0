#pragma once
// Pieces of the session view: the progress card, the transfer rows, the notice pill and centred
// overlay texts. Texts from the host are drawn as they are (never as a format), wrapped or clipped.
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/keys/map_pointer.hpp"
#include "app/sessions/viewer_sessions.hpp"
#include "app/theme/theme.hpp"

namespace app::session_ui {

// The card shown instead of the picture, centred on `r`; true when "Vazgeç" was clicked.
bool progress_card(const keys::PictureRect& r, std::string_view seed, std::string_view title, std::string_view status);

// Opacity of spinner dot i (0..7) at toolkit time t seconds.
float spinner_dot_opacity(int i, double t);

// The status line of a transfer row and its colour.
struct TransferStatus {
    std::string text;
    theme::Colour colour;
    friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};
TransferStatus transfer_status(const TransferRow& row);

// The share of a sending row shown by its bar: min(sent / total, 1), 0 for a total of 0.
float transfer_fraction(const TransferRow& row);

// The overlay of transfer rows at the bottom left of `r`. A view too narrow for them (the chat
// panel has taken the window) still shows them: over what lies beside it, as wide as the window
// `room` leaves, above the lowest `foot` points (the chat's input box).
void transfer_rows(const std::vector<TransferRow>& rows, const keys::PictureRect& r, const keys::PictureRect& room,
                   float foot);

// The notice pill centred horizontally on `r`, 36 points below its top, its text wrapped within
// it. A view too narrow for it (the chat panel has taken the window) has it centred on the window
// `room` instead, over what lies beside the view, wrapped within the window.
void notice_pill(const keys::PictureRect& r, const keys::PictureRect& room, std::string_view text);

// White text of `size` points centred on `r`, wrapped within it.
void centred_text(ImDrawList* dl, const keys::PictureRect& r, std::string_view text, float size);

}  // namespace app::session_ui
