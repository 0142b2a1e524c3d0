#include "app/toolkit/fonts.hpp"

#include <array>
#include <cstdio>
#include <string>

#include <imgui_internal.h>

namespace app::toolkit {

namespace embedded {
extern const unsigned char lato_regular[];
extern const unsigned char lato_bold[];
extern const std::size_t lato_regular_size;
extern const std::size_t lato_bold_size;
}  // namespace embedded

namespace {

// Sizes the screens use most; others are drawn scaled from the next larger one.
constexpr std::array<float, 9> sizes = {10, 12, 13, 14, 15, 17, 20, 24, 30};
constexpr std::size_t body_index = 4;  // 15, body text: the atlas's first font
static_assert(sizes[body_index] == 15);

constexpr ImWchar ranges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0100, 0x017F,  // Latin Extended-A (Turkish)
    0x2013, 0x2026,  // dashes, quotes, bullet, ellipsis
    0x2190, 0x2193,  // arrows
    0x25CF, 0x25CF,  // black circle
    0,
};

// Font pointers per context's atlas; the harness and the window each build their own.
struct Baked {
    const ImFontAtlas* atlas = nullptr;
    std::array<ImFont*, sizes.size()> regular{};
    std::array<ImFont*, sizes.size()> bold{};
};
thread_local Baked baked;

}  // namespace

std::span<const float> baked_font_sizes() { return sizes; }

std::span<const std::uint8_t> lato_regular_ttf() {
    return {embedded::lato_regular, embedded::lato_regular_size};
}
std::span<const std::uint8_t> lato_bold_ttf() { return {embedded::lato_bold, embedded::lato_bold_size}; }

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
            ImFontConfig cfg;
            // The atlas must not free our static bytes.
            cfg.FontDataOwnedByAtlas = false;
            cfg.OversampleH = 2;
            cfg.OversampleV = 1;
            cfg.PixelSnapH = false;
            std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.0f", family == 0 ? "lato" : "lato-bold", sizes[i]);
            ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()),
                                                   static_cast<int>(bytes.size()), sizes[i], &cfg, ranges);
            if (f == nullptr) return false;
            (family == 0 ? b.regular : b.bold)[i] = f;
        }
    }
    // No glyph for U+FFFD is baked, so ImGui falls back to "?".
    if (!atlas.Build()) return false;
    baked = b;
    return true;
}

ImFont* baked_font(FontFamily family, float size) {
    const ImFontAtlas* atlas = ImGui::GetCurrentContext() ? ImGui::GetIO().Fonts : nullptr;
    // A new atlas may sit at the address of an old one: check it still holds our fonts.
    if (atlas == nullptr || atlas != baked.atlas || atlas->Fonts.Size != static_cast<int>(2 * sizes.size()) ||
        atlas->Fonts[0] != baked.regular[body_index])
        return nullptr;
    const auto& list = family == FontFamily::Bold ? baked.bold : baked.regular;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] >= size - 0.01f) return list[i];
    return list.back();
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
