#include "app/theme/theme.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "app/theme/widgets.hpp"
#include "app/toolkit/text_bounds.hpp"

namespace app::theme {

Colour Colour::faded(float opacity) const {
    const float o = std::clamp(opacity, 0.f, 1.f);
    return Colour{r, g, b, static_cast<std::uint8_t>(std::lround(a * o))};
}

AvatarColours avatar_colours(unsigned index) {
    static constexpr AvatarColours table[] = {
        {rgb(238, 234, 254), rgb(91, 61, 245)},  {rgb(221, 245, 238), rgb(14, 143, 110)},
        {rgb(253, 235, 221), rgb(194, 87, 12)},  {rgb(252, 228, 238), rgb(190, 44, 107)},
        {rgb(224, 237, 254), rgb(29, 95, 209)},
    };
    return table[index % 5];
}

FontRef font(Family family, float size) {
    ImFont* f = toolkit::baked_font(family, size);
    if (f == nullptr && ImGui::GetCurrentContext() != nullptr) f = ImGui::GetFont();
    return FontRef{f, size};
}

Family bold_family() { return Family::Bold; }

ScopedFont::ScopedFont(FontRef f) {
    if (f.font == nullptr || ImGui::GetCurrentContext() == nullptr) return;
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    old_scale_ = w->FontWindowScale;
    ImGui::PushFont(f.font);
    pushed_ = true;
    ImGui::SetWindowFontScale(f.size / f.font->FontSize);
}

ScopedFont::~ScopedFont() {
    if (!pushed_) return;
    ImGui::SetWindowFontScale(old_scale_);
    ImGui::PopFont();
    // PopFont restores the font at the restored scale.
    ImGui::SetWindowFontScale(old_scale_);
}

RichText rich(std::string_view text) { return RichText{std::string(text)}; }

RichText bold(RichText text) {
    text.family = bold_family();
    return text;
}

RichText bold(std::string_view text) { return bold(rich(text)); }

namespace {

// ImGui 1.86 indexes a draw list's vertices with 16 bits, reserves four vertices for every byte of
// the text it is handed and emits every glyph of a wrapped text, the lines above the visible part
// too. So a text is handed over line by line, only what reaches into the clip rectangle, in pieces
// of a bounded size, and never more than the draw list can still index.
constexpr std::ptrdiff_t kPieceBytes = 1024;
constexpr unsigned kIndexLimit = 1u << 16;
constexpr unsigned kHeadroom = 4096;  // vertices left for the shapes drawn after a text

bool room_for(const ImDrawList* dl, std::ptrdiff_t bytes) {
    // With vertex offsets ImGui starts a new index range for a piece that does not fit the old one.
    const unsigned used = (dl->Flags & ImDrawListFlags_AllowVtxOffset) ? 0u : dl->_VtxCurrentIdx;
    return used + static_cast<unsigned>(bytes) * 4u + kHeadroom < kIndexLimit;
}

struct Glyph {
    int bytes;
    float advance;
};

Glyph glyph_at(const FontRef& f, float scale, const char* p, const char* end) {
    unsigned int c = static_cast<unsigned char>(*p);
    int n = 1;
    if (c >= 0x80) n = std::max(1, ImTextCharFromUtf8(&c, p, end));
    if (c == '\r') return {n, 0.f};
    const ImWchar w = c <= IM_UNICODE_CODEPOINT_MAX ? static_cast<ImWchar>(c) : IM_UNICODE_CODEPOINT_INVALID;
    return {n, f.font->GetCharAdvance(w) * scale};
}

// One line (no line break inside) at `pos`: the glyphs between the clip's left and right edges.
void draw_line(ImDrawList* dl, const FontRef& f, float scale, ImVec2 pos, ImU32 colour, const char* p,
               const char* end, float clip_left, float clip_right) {
    float x = pos.x;
    while (p < end) {
        const Glyph g = glyph_at(f, scale, p, end);
        if (x + g.advance >= clip_left) break;
        x += g.advance;
        p += g.bytes;
    }
    while (p < end && x <= clip_right) {
        const char* q = p;
        float next_x = x;
        while (q < end && q - p < kPieceBytes && next_x <= clip_right) {
            const Glyph g = glyph_at(f, scale, q, end);
            next_x += g.advance;
            q += g.bytes;
        }
        if (!room_for(dl, q - p)) return;
        dl->AddText(f.font, f.size, ImVec2(x, pos.y), colour, p, q);
        x = next_x;
        p = q;
    }
}

// Where the line starting at `p` ends: at a line feed, or where the font's word wrap breaks it.
const char* line_end_at(const FontRef& f, float scale, const char* p, const char* end, float wrap_width) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = nl != nullptr ? nl : end;
    if (wrap_width <= 0) return stop;
    const char* wrap = f.font->CalcWordWrapPositionA(scale, p, stop, wrap_width);
    // Too narrow for one character: one whole character per line, as the toolkit's own layout.
    if (wrap <= p) wrap = p + glyph_at(f, scale, p, stop).bytes;
    return std::min(wrap, stop);
}

}  // namespace

void draw_text(ImDrawList* dl, FontRef f, ImVec2 pos, ImU32 colour, std::string_view text, float wrap_width) {
    if (f.font == nullptr || text.empty()) return;
    const ImVec2 clip_min = dl->GetClipRectMin();
    const ImVec2 clip_max = dl->GetClipRectMax();
    const float scale = f.size / f.font->FontSize;
    const char* p = text.data();
    const char* end = p + text.size();
    float y = pos.y;
    while (p < end && y <= clip_max.y) {
        const char* line_end = line_end_at(f, scale, p, end, wrap_width);
        if (y + f.size >= clip_min.y) draw_line(dl, f, scale, ImVec2(pos.x, y), colour, p, line_end, clip_min.x, clip_max.x);
        y += f.size;
        p = line_end;
        if (p < end && *p == '\n') {
            ++p;
        } else {
            // A wrapped line's break eats the blanks after it and one line feed, as ImGui's own.
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            if (p < end && *p == '\n') ++p;
        }
    }
}

ImVec2 text_size(FontRef f, std::string_view text) {
    if (f.font == nullptr) return ImVec2(0, 0);
    return f.font->CalcTextSizeA(f.size, FLT_MAX, 0.f, text.data(), text.data() + text.size());
}

namespace {

// Each character as draw_text lays it out.
toolkit::CharAdvance advance_of(FontRef f) {
    const float scale = f.size / f.font->FontSize;
    return [f, scale](char32_t c) {
        const ImWchar w = c <= IM_UNICODE_CODEPOINT_MAX ? static_cast<ImWchar>(c) : IM_UNICODE_CODEPOINT_INVALID;
        return f.font->GetCharAdvance(w) * scale;
    };
}

std::string fit(FontRef f, std::string_view text, float max_width, toolkit::FitCut cut) {
    if (f.font == nullptr) return std::string(text);
    return toolkit::fit_width(text, max_width, cut, advance_of(f));
}

}  // namespace

std::string fit_end(FontRef f, std::string_view text, float max_width) {
    return fit(f, text, max_width, toolkit::FitCut::End);
}

std::string fit_middle(FontRef f, std::string_view text, float max_width) {
    return fit(f, text, max_width, toolkit::FitCut::Middle);
}

void label(const RichText& text) {
    const FontRef f = font(text.family, text.size.value_or(body_size));
    const ImVec2 size = text_size(f, text.text);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::ItemSize(ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y)));
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    if (!ImGui::ItemAdd(bb, 0)) return;
    draw_text(ImGui::GetWindowDrawList(), f, pos, text.colour.value_or(palette::ink).u32(), text.text);
    record_item(text.text, bb.Min, bb.Max);
}

void fitted_label(const RichText& text, float max_width) {
    RichText shown = text;
    shown.text = fit_end(font(text.family, text.size.value_or(body_size)), text.text, max_width);
    label(shown);
}

void wrapped_label(const RichText& text) {
    if (ImGui::GetCurrentWindow()->SkipItems) return;
    wrapped_label(text, ImGui::GetContentRegionAvail().x);
}

void wrapped_label(const RichText& text, float wrap_width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const FontRef f = font(text.family, text.size.value_or(body_size));
    if (f.font == nullptr) return;
    const float wrap = std::max(wrap_width, 1.f);
    const ImVec2 pos = window->DC.CursorPos;
    ImVec2 ts = f.font->CalcTextSizeA(f.size, FLT_MAX, wrap, text.text.data(), text.text.data() + text.text.size());
    ts.x = std::min(ts.x, wrap);
    const ImRect bb(pos, ImVec2(pos.x + ts.x, pos.y + ts.y));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, 0)) return;
    draw_text(window->DrawList, f, pos, text.colour.value_or(palette::ink).u32(), text.text, wrap);
    record_item(text.text, bb.Min, bb.Max);
}

void apply_style(ImGuiStyle& style) {
    ImGui::StyleColorsLight(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = palette::white.vec4();
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = palette::white.vec4();
    c[ImGuiCol_Border] = palette::border.vec4();
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Text] = palette::ink.vec4();
    c[ImGuiCol_TextDisabled] = palette::muted.vec4();
    c[ImGuiCol_FrameBg] = palette::white.vec4();
    c[ImGuiCol_FrameBgHovered] = rgb(243, 240, 255).vec4();
    c[ImGuiCol_FrameBgActive] = rgb(230, 224, 253).vec4();
    c[ImGuiCol_Button] = palette::white.vec4();
    c[ImGuiCol_ButtonHovered] = rgb(243, 240, 255).vec4();
    c[ImGuiCol_ButtonActive] = rgb(230, 224, 253).vec4();
    c[ImGuiCol_Header] = palette::accent_tint.vec4();
    c[ImGuiCol_HeaderHovered] = palette::soft.vec4();
    c[ImGuiCol_HeaderActive] = palette::accent_tint.vec4();
    c[ImGuiCol_TextSelectedBg] = palette::accent_tint.vec4();
    c[ImGuiCol_TableRowBgAlt] = palette::soft.vec4();  // the faint background
    c[ImGuiCol_CheckMark] = palette::accent.vec4();
    c[ImGuiCol_SliderGrab] = palette::accent.vec4();
    c[ImGuiCol_SliderGrabActive] = palette::accent.vec4();
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Separator] = palette::border.vec4();
    c[ImGuiCol_NavHighlight] = palette::accent.vec4();
    c[ImGuiCol_ModalWindowDimBg] = from_premultiplied(0, 0, 0, 100).vec4();
    style.WindowBorderSize = 1;
    style.ChildBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 0;  // the wrappers draw their own per-state borders
    style.FrameRounding = 8;
    style.GrabRounding = 8;
    style.PopupRounding = 8;
    style.ChildRounding = 8;
    style.WindowRounding = 0;
    style.ItemSpacing = ImVec2(10, 10);
    style.FramePadding = ImVec2(14, 8);
    style.WindowPadding = ImVec2(0, 0);
    style.ScrollbarRounding = 8;
}

void apply_style() { apply_style(ImGui::GetStyle()); }

}  // namespace app::theme
