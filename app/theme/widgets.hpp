#pragma once
// Widgets of the program's look. All draw into the current ImGui window at the cursor, keep no
// state between frames and return what happened in this frame.
//
// Themed wrappers of ImGui's widgets (button, text_input, checkbox, selectable, link) add what
// ImGuiStyle cannot express: a border per state (idle, hovered, active), a minimum height of 34 and
// the accent selection stroke on a focused text field. Labels follow ImGui's rules: "Bağlan##home"
// shows "Bağlan" and uses the whole text as its id.
//
// The drawn widgets (draw_icon ... divider) are painted by hand on the window's draw list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>

#include "app/theme/theme.hpp"

namespace app::theme {

// What a widget reports for this frame.
struct Response {
    bool clicked = false;   // released over the item after pressing it (primary button)
    bool hovered = false;
    bool active = false;    // held down, or a text field being edited
    bool changed = false;   // a text field's or checkbox's value changed
    bool submitted = false; // Enter pressed in a single-line text field
    ImVec2 min, max;        // the item's rectangle in window points
    explicit operator bool() const { return clicked; }
};

// --- Themed wrappers ---------------------------------------------------------------------------
struct ButtonStyle {
    std::optional<Colour> fill;        // default: white, hovered (243,240,255), pressed (230,224,253)
    std::optional<Colour> text;        // default: ink
    std::optional<Colour> border;      // default: per state (220,218,210) / (185,178,232)
    float rounding = 8;
    float min_height = min_widget_height;
    float width = 0;                   // 0: fit the text plus padding; < 0: the available width
    Family family = Family::Proportional;
    float text_size = body_size;
    bool enabled = true;
};
Response button(std::string_view label, const ButtonStyle& style = {});

struct TextInputStyle {
    std::string_view hint;             // grey text while empty
    bool password = false;             // shows dots
    bool multiline = false;
    float width = -1;                  // < 0: the available width
    float height = 0;                  // multiline only; 0: three lines
    bool enabled = true;
    // Take the keyboard focus in this frame. The first time since the field's window appeared (a
    // dialog opening on it) its kept text is selected; after that (the focus taken back) the caret
    // stays where it was.
    bool focus = false;
    ImGuiInputTextFlags flags = 0;     // extra ImGui flags (CharsDecimal ...)
    // Inner margins: left and right (x), top and bottom (y), as the screen asks for them. None:
    // 12 across, and at least the minimum widget height.
    std::optional<ImVec2> padding;
};
// `label` names the field (its id, and what tests find it by); it is not drawn: screens draw their
// own captions. The text is edited in place.
Response text_input(std::string_view label, std::string& text, const TextInputStyle& style = {});
// Before an ImGui text field is drawn: an empty field's scroll goes back to its start, so that its
// hint shows whole after a long text was taken out of it. text_input does it by itself.
void show_hint_from_start(ImGuiID field, std::string_view text);

Response checkbox(std::string_view label, bool& value);
// A full-width row that can be selected (hovered rows soft, selected accent tint).
Response selectable(std::string_view label, bool selected, ImVec2 size = ImVec2(0, 0));
// Accent text that acts as a link (underlined while hovered).
Response link(std::string_view label, float size = body_size);

// --- The drawn widgets --------------------------------------------------------------------------
// The icon shapes, in points relative to the icon's centre.
struct Line {
    ImVec2 a, b;
};
struct Polyline {
    std::vector<ImVec2> points;
};
struct Box {
    ImVec2 min, max;
    float radius = 0;
};
struct Ring {
    ImVec2 centre;
    float radius = 0;
};
struct Dot {
    ImVec2 centre;
    float radius = 0;
};
using Shape = std::variant<Line, Polyline, Box, Ring, Dot>;

// Icon kinds: 0 chat, 1 upload, 2 full screen, 3 more, 4 copy, 5 renew, 6 home, 7 tray, 8 contact
// card, 9 clock, 10 gear; any other kind is the chat bubble.
namespace icon {
inline constexpr int chat = 0, upload = 1, full_screen = 2, more = 3, copy = 4, renew = 5, home = 6,
                     tray = 7, contact = 8, clock = 9, gear = 10;
}
std::vector<Shape> icon_shapes(int kind);

// Paints the icon of `kind` centred on `centre`, strokes 1.6 wide.
void draw_icon(ImDrawList* dl, ImVec2 centre, int kind, ImU32 colour);
// Appends the point of index i of the renew arc: angle 60 + 14 i degrees, radius 6.5, y down.
void push_arc_point(std::vector<ImVec2>& points, ImVec2 centre, int i);

// A 34 x 34 cell: white icon, white fill at alpha 40 when selected (20 when hovered), a danger
// badge with min(badge, 9) when badge > 0, the tooltip on hover.
// A hover text beside the pointer: padded and rounded like the menus, wrapped at `wrap` points
// when given.
void tooltip(std::string_view text, float wrap = 0);

Response icon_button(int kind, std::string_view tooltip, bool selected = false, int badge = 0);
// A 34 x 34 cell with a round background (white at alpha 40 hovered, 18 otherwise).
Response round_icon_button(int kind, std::string_view tooltip);

// The badge text of icon_button: none at 0 or below, else min(badge, 9).
std::optional<std::string> badge_text(int badge);

// Avatar colour choice: h = 7, then h = h * 31 + byte for each byte (wrapping), index = h % 5.
std::uint32_t avatar_hash(std::string_view seed);
unsigned avatar_index(std::string_view seed);

// What the avatar shows for an initials text: a monitor (the first qualifying character is an
// ASCII digit) or the upper-cased first qualifying character ("?" when none qualifies).
struct MonitorGlyph {
    friend bool operator==(const MonitorGlyph&, const MonitorGlyph&) = default;
};
using AvatarContent = std::variant<MonitorGlyph, std::string>;
AvatarContent avatar_content(std::string_view initials);

// A size x size circle with the seed's colours and the initials' content.
void avatar(float size, std::string_view seed, std::string_view initials);

// A 10 x 10 cell with a dot: green online, muted at half opacity offline.
void presence_dot(bool online);

// Bold white text on an accent fill, no border, corner radius 8.
Response accent_button(const RichText& text);
Response accent_button(std::string_view text);
// "Bağlantıyı kes" in bold white on danger, corner radius 17, minimum height 34.
Response disconnect_button();

// 8 points of space, a 1-point line of the available width in the border colour, 8 points.
void divider();

// --- Labels for tests ------------------------------------------------------------------------------
// While recording is on (the test harness turns it on), every themed widget and label() writes
// its visible label and rectangle for the current frame. Custom widgets may add their own.
struct ItemRecord {
    std::string label;  // the visible part ("Bağlan" of "Bağlan##home")
    std::string id;     // the whole label as given
    ImVec2 min, max;
    int frame = 0;      // ImGui::GetFrameCount() when drawn
    bool enabled = true;
    bool shown = true;  // false in a window's hidden layout frame (not where it will be drawn)
};
void set_item_recording(bool on);
bool item_recording();
void record_item(std::string_view label, ImVec2 min, ImVec2 max, bool enabled = true);
// The records of the newest frame drawn (earlier frames are dropped as a new one starts).
const std::vector<ItemRecord>& recorded_items();
void clear_recorded_items();

}  // namespace app::theme
