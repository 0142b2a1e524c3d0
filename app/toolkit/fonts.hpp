#pragma once
// The embedded fonts (Lato Regular and Bold, DejaVu Sans Mono) and the atlas both the native
// window and the test harness build.
// ImGui 1.86 bakes glyphs at fixed sizes, so each family is baked at a few sizes and other sizes
// are drawn scaled from the nearest larger one (app::theme::font does that).
//
// A character outside the baked ranges (0x20-0xFF, Latin Extended-A, 0x2013-0x2026, the arrows
// 0x2190-0x2193, 0x25CF) shows as "?": there is no fallback font.
#include <cstdint>
#include <span>
#include <vector>

#include <imgui.h>

namespace app::toolkit {

enum class FontFamily : std::uint8_t {
    Proportional,  // "lato": Lato Regular
    Bold,          // "bold": Lato Bold
    Mono,          // "monospace": DejaVu Sans Mono, for device and team IDs
};

// The baked pixel sizes of each family, ascending.
std::span<const float> baked_font_sizes(FontFamily family = FontFamily::Proportional);

// The TTF bytes embedded at build time.
std::span<const std::uint8_t> lato_regular_ttf();
std::span<const std::uint8_t> lato_bold_ttf();
std::span<const std::uint8_t> dejavu_sans_mono_ttf();

// The glyph ranges every baked font covers (ImGui's zero-terminated pair list).
const ImWchar* glyph_ranges();

// Adds every family at each of its baked sizes to the atlas (the first font, Lato Regular 15,
// becomes ImGui's default) and builds it. Returns false when the atlas cannot be built.
bool add_fonts(ImFontAtlas& atlas);

// The baked font of `family` nearest at or above `size` (the largest when none is), or nullptr
// before add_fonts ran on the current context's atlas.
ImFont* baked_font(FontFamily family, float size);

// Whether every character of the UTF-8 text has a glyph in the family's fonts.
bool covers(FontFamily family, const char* utf8_begin, const char* utf8_end = nullptr);

}  // namespace app::toolkit
