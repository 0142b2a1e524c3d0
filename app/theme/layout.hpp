#pragma once
// Window layout: panels by id, the page card and the modal card.
//
// Panels split the window each frame in the order they are drawn: top and bottom panels take the
// full remaining width from the top or bottom, side panels the full remaining height, and the
// central panel whatever is left (draw it last). Example, the normal layout of App::ui:
//
//   theme::top_panel("tabs", {.exact = 52, .background = theme::rgb(23, 21, 58)}, [&] { ... });
//   theme::left_panel("sidebar", {.exact = 262, .background = theme::palette::panel}, [&] { ... });
//   theme::central_panel("main", {.background = theme::palette::panel}, [&] { ... });
//
// A panel without `exact` is as high (wide) as its content was in the previous frame, at least
// `min`. Panel windows stay behind modals and never come to the front by a click.
//
// Modals exist exactly while the caller draws them (while their state field says so):
//
//   if (app.unattended_dialog) {
//       auto m = theme::modal("unattended", {.width = 380}, [&] { ... the dialog's widgets ... });
//       if (m.escape || m.backdrop_clicked) app.unattended_dialog.reset();   // where allowed
//   }
//
// The backdrop (black at alpha 100) covers the whole window and takes the input meant for what
// lies below; the white frame (1-px border (231,229,222), margin 28, radius 22) is centred.
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "app/theme/theme.hpp"

namespace app::theme {

struct PanelOptions {
    std::optional<float> exact;          // height of top/bottom, width of left/right panels
    float min = 0;                       // minimum when not exact
    std::optional<Colour> background;    // none: the panel background (244,243,239)
    std::optional<Colour> border;        // a 1-point frame around the panel; none: no frame
    ImVec2 padding = ImVec2(0, 0);       // inner margin
    bool scroll = false;                 // a vertical scroll bar when the content does not fit
};

void top_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body);
void bottom_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body);
void left_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body);
void right_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body);
// The rest of the window; `exact` and `min` are ignored.
void central_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body);

// The space not yet taken by this frame's panels, in window points.
Rect remaining_rect();

struct CardOptions {
    Colour fill = palette::white;
    Colour border = palette::border;
    float rounding = 20;
    float margin = 24;
    float width = -1;                    // < 0: the full available width
    float min_height = 0;                // the box is at least this high, whatever its content
};
// A box around `body` at the cursor: the content is drawn first (draw-list channel 1), then the
// box behind it (channel 0) at the content's height. Returns the card's rectangle.
Rect card(std::string_view id, const std::function<void()>& body, const CardOptions& opts = {});

// Draws `body` as one group starting at `at`, its fills and text wrapping ending at `right`.
void inset(std::string_view id, ImVec2 at, float right, const std::function<void()>& body);

struct ModalOptions {
    float width = 380;                   // content width (inside the margin)
    float margin = 28;
    float rounding = 22;
};

struct ModalResult {
    bool backdrop_clicked = false;       // a primary click on the backdrop outside the frame
    bool escape = false;                 // Escape pressed while this is the topmost modal; consumed
    ImVec2 min, max;                     // the frame's rectangle
};
// Draws the backdrop and the frame with `body` inside. The topmost modal is the last one drawn in
// the previous frame; only it sees Escape, and once a modal took Escape, no later code does
// (escape_pressed() turns false for the rest of the frame).
ModalResult modal(std::string_view id, const ModalOptions& opts, const std::function<void()>& body);

// Escape was pressed in this frame and no modal has consumed it yet.
bool escape_pressed();
// Marks this frame's Escape as used.
void consume_escape();

}  // namespace app::theme
