#include "app/toolkit/fonts.hpp"

#include <array>
#include <cstdio>
#include <string>

#include <imgui_internal.h>

namespace app::toolkit {

namespace embedded {
extern const unsigned char lato_regular[];
extern const unsigned char lato_bold[];
extern const unsigned char dejavu_sans_mono[];
extern const std::size_t lato_regular_size;
extern const std::size_t lato_bold_size;
extern const std::size_t dejavu_sans_mono_size;
}  // namespace embedded

namespace {

// Sizes the screens use most; others are drawn scaled from the next larger one.
constexpr std::array<float, 9> sizes = {10, 12, 13, 14, 15, 17, 20, 24, 30};
constexpr std::size_t body_index = 4;  // 15, body text: the atlas's first font
static_assert(sizes[body_index] == 15);
// The monospace face only draws IDs, in small and body sizes.
constexpr std::array<float, 4> mono_sizes = {12, 13, 15, 17};

constexpr ImWchar ranges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x017F,  // Latin Extended-A (Turkish)
    0x2013, 0x2026,  // dashes, quotes, bullet, ellipsis
    0x2190, 0x2193,  // arrows
    0x25CF, 0x25CF,  // black circle
    0,
};

constexpr int font_count = static_cast<int>(2 * sizes.size() + mono_sizes.size());

// Font pointers per context's atlas; the harness and the window each build their own.
struct Baked {
    const ImFontAtlas* atlas = nullptr;
    std::array<ImFont*, sizes.size()> regular{};
    std::array<ImFont*, sizes.size()> bold{};
    std::array<ImFont*, mono_sizes.size()> mono{};
};
thread_local Baked baked;

ImFont* add_font(ImFontAtlas& atlas, std::span<const std::uint8_t> bytes, const char* name, float size) {
    ImFontConfig cfg;
    // The atlas must not free our static bytes.
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.0f", name, size);
    return atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), size,
                                      &cfg, ranges);
}

// The font of `list` (baked at `at`, ascending) nearest at or above `size`, else the largest.
template <std::size_t N>
ImFont* nearest(const std::array<ImFont*, N>& list, const std::array<float, N>& at, float size) {
    for (std::size_t i = 0; i < N; ++i)
        if (at[i] >= size - 0.01f) return list[i];
    return list.back();
}

}  // namespace

std::span<const float> baked_font_sizes(FontFamily family) {
    if (family == FontFamily::Mono) return mono_sizes;
    return sizes;
}

std::span<const std::uint8_t> lato_regular_ttf() {
    return {embedded::lato_regular, embedded::lato_regular_size};
}
std::span<const std::uint8_t> lato_bold_ttf() { return {embedded::lato_bold, embedded::lato_bold_size}; }
std::span<const std::uint8_t> dejavu_sans_mono_ttf() {
    return {embedded::dejavu_sans_mono, embedded::dejavu_sans_mono_size};
}

const ImWchar* glyph_ranges() { return ranges; }

bool add_fonts(ImFontAtlas& atlas) {
    atlas.Clear();
    Baked b;
    b.atlas = &atlas;
    // Body text, Lato Regular 15, goes first: the atlas's first font is ImGui's default.
    std::array<std::size_t, sizes.size()> order{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] == 15) order[n++] = i;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] != 15) order[n++] = i;
    for (int family = 0; family < 2; ++family) {
        const auto bytes = family == 0 ? lato_regular_ttf() : lato_bold_ttf();
        for (std::size_t i : order) {
            ImFont* f = add_font(atlas, bytes, family == 0 ? "lato" : "lato-bold", sizes[i]);
            if (f == nullptr) return false;
            (family == 0 ? b.regular : b.bold)[i] = f;
        }
    }
    for (std::size_t i = 0; i < mono_sizes.size(); ++i) {
        b.mono[i] = add_font(atlas, dejavu_sans_mono_ttf(), "dejavu-sans-mono", mono_sizes[i]);
        if (b.mono[i] == nullptr) return false;
    }
    // No glyph for U+FFFD is baked, so ImGui falls back to "?".
    if (!atlas.Build()) return false;
    baked = b;
    return true;
}

ImFont* baked_font(FontFamily family, float size) {
    const ImFontAtlas* atlas = ImGui::GetCurrentContext() ? ImGui::GetIO().Fonts : nullptr;
    // A new atlas may sit at the address of an old one: check it still holds our fonts.
    if (atlas == nullptr || atlas != baked.atlas || atlas->Fonts.Size != font_count ||
        atlas->Fonts[0] != baked.regular[body_index])
        return nullptr;
    switch (family) {
        case FontFamily::Proportional: return nearest(baked.regular, sizes, size);
        case FontFamily::Bold: return nearest(baked.bold, sizes, size);
        case FontFamily::Mono: return nearest(baked.mono, mono_sizes, size);
    }
    return nullptr;
}

bool covers(FontFamily family, const char* begin, const char* end) {
    ImFont* f = baked_font(family, 15);
    if (f == nullptr) return false;
    const char* p = begin;
    if (end == nullptr) end = begin + std::char_traits<char>::length(begin);
    while (p < end) {
        unsigned int c = 0;
        const int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0) return false;
        p += n;
        if (c < 0x20) continue;
        if (f->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) return false;
    }
    return true;
}

}  // namespace app::toolkit
