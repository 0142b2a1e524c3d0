/*
 * Draws the small pieces that the screens are built from, on top of ImGui and the theme's labels
 * and buttons. Pieces drawn by hand reserve their space with ItemSize and register with ItemAdd,
 * and those with text also report label and box through theme::record_item. text_link and spinner
 * do this before they draw, while centred_text must lay out its lines first to know its height.
 * The text field limits its content with the character helpers at the end. Nothing is stored
 * between calls; even the spinner takes its angle from ImGui's clock.
 */
#include "app/screens/customer/screen_draw.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

#include "app/theme/layout.hpp"

namespace app::host_ui {

namespace {

// The sRGB transfer curve for a channel in 0..1: a straight line near black and a power curve
// above it. to_srgb is its inverse.
float to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.f / 2.4f) - 0.055f; }

// Rounds to the nearest byte and clamps, since a mixed channel can come out above 1: 1.2 gives 306
// and is held at 255.
std::uint8_t byte_of(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * 255.f), 0L, 255L)); }

std::string id_label(std::string_view label) { return std::string(label); }

std::string_view visible_part(std::string_view label) {
    const auto at = label.find("##");
    return at == std::string_view::npos ? label : label.substr(0, at);
}

}  // namespace

theme::Colour colour_of(Rgba8 c) { return theme::Colour{c.r, c.g, c.b, c.a}; }

theme::Colour linear_multiply_over(theme::Colour c, float factor, theme::Colour background) {
    const float a = c.a / 255.f;
    // Premultiplied channels, multiplied in linear light, back to sRGB bytes.
    auto channel = [&](std::uint8_t v, std::uint8_t bg) {
        const float pre = (v / 255.f) * a;
        const float scaled = to_srgb(to_linear(pre) * factor);
        // The factor scales alpha as well, so the background shows through by 1 - a * factor. The
        // scaling is done in linear light, but this last addition is on sRGB values.
        return byte_of(scaled + (1.f - a * factor) * (bg / 255.f));
    };
    return theme::rgb(channel(c.r, background.r), channel(c.g, background.g), channel(c.b, background.b));
}

void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

void text(std::string_view s, theme::Family family, float size, theme::Colour colour) {
    theme::wrapped_label(theme::RichText{std::string(s), family, size, colour});
}

void bold_text(std::string_view s, float size, theme::Colour colour) { text(s, theme::bold_family(), size, colour); }

void centred_text(std::string_view s, theme::Family family, float size, theme::Colour colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const theme::FontRef f = theme::font(family, size);
    // At least one point, so that the wrap never gets a zero or negative width.
    const float avail = std::max(ImGui::GetContentRegionAvail().x, 1.f);
    const float left = window->DC.CursorPos.x;
    // The word wrap takes a scale relative to the font's own size, whereas CalcTextSizeA takes the
    // size in points.
    const float scale = f.size / f.font->FontSize;
    const char* p = s.data();
    const char* end = s.data() + s.size();
    const ImVec2 start = window->DC.CursorPos;
    const float clip_top = window->DrawList->GetClipRectMin().y;
    const float clip_bottom = window->DrawList->GetClipRectMax().y;
    float y = start.y;
    float widest = 0;
    // Line by line, each centred: the word wrap of the font decides where a line ends.
    do {
        const char* line_end = f.font->CalcWordWrapPositionA(scale, p, end, avail);
        if (line_end == p) line_end = p + 1;
        const ImVec2 ls = f.font->CalcTextSizeA(f.size, FLT_MAX, 0, p, line_end);
        const float x = left + std::max(0.f, (avail - ls.x) * 0.5f);
        // A line outside the clip rectangle is not drawn, yet it still counts for the width and
        // height, so the layout does not change while scrolling.
        if (y <= clip_bottom && y + f.size >= clip_top) {
            theme::draw_text(window->DrawList, f, ImVec2(x, y), colour.u32(),
                             std::string_view(p, static_cast<std::size_t>(line_end - p)));
        }
        widest = std::max(widest, ls.x);
        y += f.size;
        p = line_end;
        while (p < end && (*p == ' ' || *p == '\n')) ++p;
    } while (p < end);
    // The item's box is as wide as the widest line and centred like it, while the layout below is
    // given the full available width.
    const float x0 = left + std::max(0.f, (avail - widest) * 0.5f);
    const ImRect bb(ImVec2(x0, start.y), ImVec2(x0 + widest, y));
    ImGui::ItemSize(ImVec2(avail, y - start.y));
    if (!ImGui::ItemAdd(bb, 0)) return;
    theme::record_item(s, bb.Min, bb.Max);
}

void fitted_text(ImDrawList* dl, theme::FontRef f, ImVec2 pos, float max_x, theme::Colour colour,
                  std::string_view s) {
    const std::string shown = theme::fit_end(f, s, max_x - pos.x);
    const ImVec2 ts = theme::text_size(f, shown);
    theme::draw_text(dl, f, pos, colour.u32(), shown);
    theme::record_item(shown, pos, ImVec2(pos.x + ts.x, pos.y + ts.y));
}

theme::Response filled_button(std::string_view label, const FilledStyle& style) {
    theme::ButtonStyle b;
    b.fill = style.fill;
    b.text = style.text;
    // The border takes the fill's colour, so no outline shows around the button.
    b.border = style.fill;
    b.width = style.width;
    b.min_height = style.height;
    b.text_size = style.text_size;
    b.family = style.bold ? theme::bold_family() : theme::Family::Proportional;
    b.enabled = style.enabled;
    return theme::button(label, b);
}

theme::Response plain_button(std::string_view label, float width, float height, bool enabled) {
    theme::ButtonStyle b;
    b.width = width;
    b.min_height = height;
    b.enabled = enabled;
    return theme::button(label, b);
}

theme::Response text_link(std::string_view label, float size, theme::Colour colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const std::string id = id_label(label);
    // The id comes from the whole label, including what follows ##, so two links with the same
    // visible text can be told apart by their suffix.
    const ImGuiID gid = window->GetID(id.c_str());
    const std::string_view shown = visible_part(label);
    const theme::FontRef f = theme::font(theme::Family::Proportional, size);
    const ImVec2 ts = theme::text_size(f, shown);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + ts.x, pos.y + ts.y));
    // The space is taken before the visibility test, so a link that is scrolled out of view still
    // holds its place; it then returns an empty response, which means no click.
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, gid)) return {};
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, gid, &hovered, &held, 0);
    theme::draw_text(window->DrawList, f, pos, colour.u32(), shown);
    if (hovered) {
        window->DrawList->AddLine(ImVec2(bb.Min.x, bb.Max.y - 1), ImVec2(bb.Max.x, bb.Max.y - 1), colour.u32(), 1.f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    theme::record_item(label, bb.Min, bb.Max);
    theme::Response r;
    r.clicked = pressed;
    r.hovered = hovered;
    r.active = held;
    r.min = bb.Min;
    r.max = bb.Max;
    return r;
}

void hover_text(std::string_view s) {
    // Asks about the last item added, so the call must come directly after the widget it
    // describes.
    if (s.empty() || !ImGui::IsItemHovered()) return;
    theme::tooltip(s, 320);
}

void spinner(theme::Colour colour, float radius) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImVec2 pos = window->DC.CursorPos;
    // Four points more than the diameter, so the 2.5 wide stroke stays inside the cell: the
    // default radius of 9 gives a cell of 22.
    const float side = radius * 2 + 4;
    const ImRect bb(pos, ImVec2(pos.x + side, pos.y + side));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, 0)) return;
    const ImVec2 c(pos.x + side * 0.5f, pos.y + side * 0.5f);
    // Six radians a second, a little more than one second for a turn. The angle depends only on
    // the clock, so all spinners turn in step.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.f;
    ImDrawList* dl = window->DrawList;
    dl->PathClear();
    constexpr int kSegments = 24;
    // 24 segments need 25 points, hence the <=. The arc spans 4.2 radians, about 240 degrees, and
    // the gap makes the turning visible.
    for (int i = 0; i <= kSegments; ++i) {
        const float a = start + (static_cast<float>(i) / kSegments) * 4.2f;
        dl->PathLineTo(ImVec2(c.x + std::cos(a) * radius, c.y + std::sin(a) * radius));
    }
    dl->PathStroke(colour.u32(), 0, 2.5f);
}

void fixed_box(std::string_view id, ImVec2 size, theme::Colour fill, std::optional<theme::Colour> border,
               float rounding, float margin, const std::function<void()>& body) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImVec2 start = window->DC.CursorPos;
    const ImVec2 end(start.x + size.x, start.y + size.y);
    window->DrawList->AddRectFilled(start, end, fill.u32(), rounding);
    if (border) window->DrawList->AddRect(start, end, border->u32(), rounding, 0, 1.f);
    const float right = end.x - margin;
    theme::inset(id, ImVec2(start.x + margin, start.y + margin), right, body);
    // Whatever the body did to the cursor is undone, and the layout moves on by exactly `size`,
    // even when the body was shorter or taller.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(size);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "ş" has two bytes and
    // counts once.
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

void clip_chars(std::string& s, std::size_t max_chars) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == max_chars) {
                // Cuts at the first byte of the character past the limit, so no character is
                // split. "aşk" with a limit of 2 has character starts at bytes 0, 1 and 3; at byte
                // 3 the count is already 2, and "aş" remains.
                s.resize(i);
                return;
            }
            ++n;
        }
    }
}

theme::Response guarded_input(std::string_view label, std::string& value, const theme::TextInputStyle& style,
                              std::optional<std::size_t> max_chars) {
    const std::string before = value;
    // A focus request only lands in the focused window: the dialog takes it first.
    if (style.focus && ImGui::GetCurrentContext()->NavWindow != ImGui::GetCurrentWindow()) {
        ImGui::FocusWindow(ImGui::GetCurrentWindow());
    }
    theme::Response r = theme::text_input(label, value, style);
    // ImGui puts the old text back during the call above, so the text from before the call is
    // written over it. This must come before the length limit, which then applies to the restored
    // text as well.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) && value != before) value = before;
    if (max_chars && char_count(value) > *max_chars) clip_chars(value, *max_chars);
    return r;
}

}  // namespace app::host_ui
