#pragma once
// Small drawing pieces the account, history and settings pages share: texts in a size and colour
// (wrapped or not), right-aligned items, the "Sil" context menu and upper-casing for titles.
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app::account_ui {

theme::RichText styled(std::string_view text, float size, theme::Colour colour, bool bold = false);

// One line, never wrapped.
void text_line(std::string_view text, float size, theme::Colour colour, bool bold = false);
// One line in the monospace family (device and team IDs).
void mono_line(std::string_view text, float size, theme::Colour colour);
// Wrapped at the right edge of the content region. Drawn as text, never as a format string.
void wrapped_text(std::string_view text, float size, theme::Colour colour, bool bold = false);

// Vertical space in points.
void space(float points);

// Moves the cursor to the same line so that an item `width` wide ends at the right edge.
void align_right(float width);

// The width a themed button of this style takes for its visible label.
float button_width(std::string_view label, const theme::ButtonStyle& style = {});

// A right click inside `rect` opens the menu `id` with the single item "Sil"; true in the frame
// the item is chosen (the menu closes then).
bool delete_menu(std::string_view id, ImVec2 min, ImVec2 max);

// The accent button look of the theme with a width and height of its own.
theme::ButtonStyle accent_style(float width = 0, float min_height = theme::min_widget_height);
// A small button: 13-point text, 26 points high.
theme::ButtonStyle small_style();

// Full Unicode upper-casing without regard to language (i -> I, never İ).
std::string upper_case(std::string_view text);

// The left, top of the next item and the width left on its line.
float available_width();

}  // namespace app::account_ui
