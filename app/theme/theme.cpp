#include "app/theme/theme.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "app/theme/widgets.hpp"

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

void draw_text(ImDrawList* dl, FontRef f, ImVec2 pos, ImU32 colour, std::string_view text) {
    if (f.font == nullptr || text.empty()) return;
    dl->AddText(f.font, f.size, pos, colour, text.data(), text.data() + text.size());
}

ImVec2 text_size(FontRef f, std::string_view text) {
    if (f.font == nullptr) return ImVec2(0, 0);
    return f.font->CalcTextSizeA(f.size, FLT_MAX, 0.f, text.data(), text.data() + text.size());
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
