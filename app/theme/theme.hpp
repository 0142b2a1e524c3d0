#pragma once
// The program's look: palette, fonts and the ImGui style. Colours are given the way the system
// names them, premultiplied ("white at alpha n is (n,n,n,n)"); ImGui blends straight alpha, so the
// palette holds them converted once. Screens use palette::accent.u32() / .vec4().
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/toolkit/fonts.hpp"

namespace app::theme {

// A straight-alpha RGBA colour.
struct Colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    ImU32 u32() const { return IM_COL32(r, g, b, a); }
    ImVec4 vec4() const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f); }
    // The same colour at `opacity` (0..1) of its alpha: muted.faded(0.5) is (107,106,120) at 128.
    Colour faded(float opacity) const;
    friend bool operator==(const Colour&, const Colour&) = default;
};

// A rectangle in window points.
struct Rect {
    ImVec2 min, max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    bool contains(ImVec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
};

// An opaque colour from RGB bytes.
constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Colour{r, g, b, 255}; }

// From premultiplied bytes: (40,40,40,40) becomes (255,255,255,40); alpha 0 gives transparent black.
constexpr Colour from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (a == 0) return Colour{0, 0, 0, 0};
    auto un = [a](std::uint8_t c) -> std::uint8_t {
        const unsigned v = (static_cast<unsigned>(c) * 255u + a / 2u) / a;
        return static_cast<std::uint8_t>(v > 255u ? 255u : v);
    };
    return Colour{un(r), un(g), un(b), a};
}

// White at premultiplied alpha n, as the drawn widgets use it.
constexpr Colour white_alpha(std::uint8_t n) { return from_premultiplied(n, n, n, n); }
// Black at alpha n (premultiplied (0,0,0,n)): the shades laid over the session picture.
constexpr Colour black_alpha(std::uint8_t n) { return from_premultiplied(0, 0, 0, n); }

namespace palette {
inline constexpr Colour accent = rgb(91, 61, 245);
inline constexpr Colour danger = rgb(185, 28, 28);
inline constexpr Colour green = rgb(15, 143, 95);
inline constexpr Colour amber = rgb(180, 83, 9);
inline constexpr Colour ink = rgb(21, 20, 31);
inline constexpr Colour muted = rgb(107, 106, 120);
inline constexpr Colour border = rgb(231, 229, 222);
inline constexpr Colour soft = rgb(247, 246, 243);
inline constexpr Colour accent_tint = rgb(238, 234, 254);
inline constexpr Colour white = rgb(255, 255, 255);
inline constexpr Colour black = rgb(0, 0, 0);
// The window's panel background.
inline constexpr Colour panel = rgb(244, 243, 239);
}  // namespace palette

// The avatar colours of index 0..4.
struct AvatarColours {
    Colour background;
    Colour foreground;
};
AvatarColours avatar_colours(unsigned index);

// --- Fonts -------------------------------------------------------------------------------------
using Family = toolkit::FontFamily;

// A font at a size: the baked font nearest at or above `size`, drawn scaled to `size`.
struct FontRef {
    ImFont* font = nullptr;
    float size = 15;
};

// `font(Family::Proportional, 15)` is the body font. Never null once the atlas exists.
FontRef font(Family family, float size);
Family bold_family();

// Makes `f` the current font for ImGui's own widgets (Text, Button ...) until the scope ends.
class ScopedFont {
public:
    explicit ScopedFont(FontRef f);
    ScopedFont(Family family, float size) : ScopedFont(font(family, size)) {}
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;
    ~ScopedFont();

private:
    float old_scale_ = 1;
    bool pushed_ = false;
};

// A text with its look. Empty optionals take the current defaults (body size, ink).
struct RichText {
    std::string text;
    Family family = Family::Proportional;
    std::optional<float> size;
    std::optional<Colour> colour;
};

RichText rich(std::string_view text);
// The same text in the "bold" family, other attributes unchanged.
RichText bold(RichText text);
RichText bold(std::string_view text);

// Draws a RichText at the cursor as one item (records its label for the harness).
void label(const RichText& text);
// The same, wrapped at the available width, or at `wrap_width` (lines break after the last blank
// that fits, a word longer than a line inside it).
void wrapped_label(const RichText& text);
void wrapped_label(const RichText& text, float wrap_width);
// One line cut with "…" at its end to `max_width` (fit_end); the label recorded is what is drawn.
void fitted_label(const RichText& text, float max_width);
// Draws UTF-8 text with the font at `pos` on the draw list (no layout, no item), wrapped at
// `wrap_width` when it is above 0. Only what reaches into the draw list's clip rectangle is drawn,
// so a text of any length fits the draw list.
void draw_text(ImDrawList* dl, FontRef f, ImVec2 pos, ImU32 colour, std::string_view text, float wrap_width = 0);
ImVec2 text_size(FontRef f, std::string_view text);

// The text as it fits `max_width` on one line in the font: whole when it fits, else cut with "…"
// at its end, or in its middle (its start and end kept, so a file name keeps its extension); empty
// when not even "…" fits. Line breaks show as blanks (toolkit::fit_width).
std::string fit_end(FontRef f, std::string_view text, float max_width);
std::string fit_middle(FontRef f, std::string_view text, float max_width);

// --- Style ------------------------------------------------------------------------------------
// The light look of the program on ImGui's light style: backgrounds, borders, rounding, spacing
// 10x10, button padding 14x8, body text 15. Called by App::new and by the test harness.
void apply_style(ImGuiStyle& style);
void apply_style();

// Sizes the themed wrappers use.
inline constexpr float min_widget_height = 34;
inline constexpr float body_size = 15;

}  // namespace app::theme
