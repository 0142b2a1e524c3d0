#pragma once
// Drawing pieces the main window's and the customer's screens share: texts that wrap and never
// read their content as a format, filled buttons, a spinner, fixed boxes and colour mixing.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/app.hpp"
#include "app/theme/theme.hpp"
#include "app/theme/widgets.hpp"

namespace app::host_ui {

theme::Colour colour_of(Rgba8 c);

// A colour multiplied in linear light (all four channels, alpha too, premultiplied as the palette
// is), then laid over an opaque background: what the screen shows of it.
theme::Colour linear_multiply_over(theme::Colour c, float factor, theme::Colour background);

// Vertical space.
void space(float height);

// Text as one item, wrapped at the available width; the label the harness sees is the text.
void text(std::string_view s, theme::Family family, float size, theme::Colour colour);
void bold_text(std::string_view s, float size, theme::Colour colour);
// Wrapped at the available width, each line centred in it.
void centred_text(std::string_view s, theme::Family family, float size, theme::Colour colour);
// One line ending with "…" before `max_x` (screen position) when it does not fit, drawn at `pos`
// without layout; the label recorded is what is drawn.
void fitted_text(ImDrawList* dl, theme::FontRef f, ImVec2 pos, float max_x, theme::Colour colour,
                  std::string_view s);

// A button with a fill of its own (bold white text unless `text` says otherwise).
struct FilledStyle {
    theme::Colour fill = theme::palette::accent;
    theme::Colour text = theme::palette::white;
    float width = 0;
    float height = theme::min_widget_height;
    float text_size = theme::body_size;
    bool bold = true;
    bool enabled = true;
};
theme::Response filled_button(std::string_view label, const FilledStyle& style);
// A plain (white, bordered) button of a given size.
theme::Response plain_button(std::string_view label, float width, float height, bool enabled = true);

// Text that reacts to a click, in any colour (the accent link of the theme is for light pages).
theme::Response text_link(std::string_view label, float size, theme::Colour colour);

// The hover text of the last item, wrapped at 320 points; nothing for an empty text.
void hover_text(std::string_view s);

// A turning arc of the given radius in a square cell.
void spinner(theme::Colour colour, float radius = 9);

// A box of a fixed size at the cursor: fill and border painted first, `body` drawn inside the
// margin with the work width narrowed to it. The cursor ends below the box.
void fixed_box(std::string_view id, ImVec2 size, theme::Colour fill, std::optional<theme::Colour> border,
               float rounding, float margin, const std::function<void()>& body);

// A single-line or multi-line text field that keeps its text when Escape is pressed (ImGui would
// put back the text the field had when it took the focus). At most `max_chars` characters (code
// points, not bytes) when given.
theme::Response guarded_input(std::string_view label, std::string& value, const theme::TextInputStyle& style,
                              std::optional<std::size_t> max_chars = std::nullopt);

// Characters (code points) of a UTF-8 text; an invalid byte counts as one.
std::size_t char_count(std::string_view s);
// Cuts the text after `max_chars` characters.
void clip_chars(std::string& s, std::size_t max_chars);

}  // namespace app::host_ui
