// The hand-drawn widgets: icons, icon buttons, avatar, presence dot, filled buttons, divider.
#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

#include "app/theme/widgets.hpp"

namespace app::theme {

namespace {

// Line width shared by all outlined icon shapes.
constexpr float stroke = 1.6f;
// Side of the square an icon button takes. The icons are drawn around its centre and reach at most
// 8.5 from it.
constexpr float cell = 34;

// Icon points are offsets from the icon's centre, with y growing downwards; this turns one into a
// screen position.
ImVec2 at(ImVec2 c, ImVec2 p) { return ImVec2(c.x + p.x, c.y + p.y); }

// Allocates a cell with click sense; returns its response (clicked on release over it).
Response cell_item(std::string_view tooltip, int kind, ImVec2 size) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    Response r;
    // This return and the one after ItemAdd give a Response without a rectangle. The icon buttons
    // recognise it by max.x <= min.x and draw nothing.
    if (window->SkipItems) return r;
    // The kind is part of the id, so two icons with the same tooltip stay apart. The same tooltip
    // and kind twice under one ImGui id scope would share an id and its click state.
    const std::string id_text = std::string(tooltip) + "##icon" + std::to_string(kind);
    const ImGuiID id = window->GetID(id_text.c_str());
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // Space is reserved before the visibility test, so the layout does not shift when the cell is
    // scrolled out of view.
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, id)) return r;
    bool hovered = false, held = false;
    r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held, 0);
    r.hovered = hovered;
    r.active = held;
    r.min = bb.Min;
    r.max = bb.Max;
    record_item(tooltip, bb.Min, bb.Max);
    return r;
}

// The icon buttons have a parameter called tooltip, which hides the function of that name inside
// them; this helper reaches it for them.
void tooltip_on_hover(const Response& r, std::string_view text) {
    if (!r.hovered || text.empty()) return;
    tooltip(text);
}

// Bold white text on a filled, borderless box.
Response filled_button(const RichText& text, Colour fill, float rounding, float min_height) {
    ButtonStyle s;
    s.fill = fill;
    // A colour or size set in the rich text wins over white and the body size. The font is bold
    // whatever the text asks for.
    s.text = text.colour.value_or(palette::white);
    s.border = Colour{0, 0, 0, 0};
    s.rounding = rounding;
    s.min_height = min_height;
    s.family = bold_family();
    s.text_size = text.size.value_or(body_size);
    return button(text.text, s);
}

}  // namespace

void tooltip(std::string_view text, float wrap) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 5));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.f);
    ImGui::BeginTooltip();
    // The wrap position is measured from the window's left edge, not from the text, so the
    // cursor's x is added. A wrap of 0 or less pushes nothing, and the pop below tests the same
    // condition to keep the stack balanced.
    if (wrap > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    // The end pointer is passed because a string_view need not end in a zero byte; percent signs
    // are shown as they are.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap > 0) ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopStyleVar(2);
}

// In place: GCC 12 warns falsely when a whole Shape holding a vector is moved into the list.
template <class T>
void add(std::vector<Shape>& list, T shape) {
    list.emplace_back(std::in_place_type<T>, std::move(shape));
}

void push_arc_point(std::vector<ImVec2>& points, ImVec2 centre, int i) {
    // Degrees turned into radians, in steps of 14 from 60. The sine is subtracted because y grows
    // downwards, so the arc runs anticlockwise on screen: i = 0 gives about (3.25, -5.63), up and
    // to the right of the centre.
    const float a = static_cast<float>(60 + 14 * i) * 0.017453292f;
    points.push_back(ImVec2(centre.x + 6.5f * std::cos(a), centre.y - 6.5f * std::sin(a)));
}

std::vector<Shape> icon_shapes(int kind) {
    std::vector<Shape> s;
    // Shapes are drawn in list order. A kind without a case of its own gets the chat bubble.
    switch (kind) {
    case icon::upload:
        add<Line>(s, {{0, 3}, {0, -7}});
        add<Polyline>(s, {{{-4, -3}, {0, -7}, {4, -3}}});
        add<Polyline>(s, {{{-7, 2}, {-7, 7}, {7, 7}, {7, 2}}});
        break;
    case icon::full_screen:
        // One corner bracket mirrored by the signs u and v. With both at -1 it runs (-7, -2), (-7,
        // -6), (-3, -6), the upper left corner.
        for (auto [u, v] : {std::pair{-1.f, -1.f}, {1.f, -1.f}, {-1.f, 1.f}, {1.f, 1.f}})
            add<Polyline>(s, {{{7 * u, 2 * v}, {7 * u, 6 * v}, {3 * u, 6 * v}}});
        break;
    case icon::more:
        for (float x : {-6.f, 0.f, 6.f}) add<Dot>(s, {{x, 0}, 1.8f});
        break;
    case icon::copy:
        add<Polyline>(s, {{{-5.5f, 3.5f}, {-5.5f, -6.5f}, {2.5f, -6.5f}}});
        add<Box>(s, {{-2.5f, -3}, {6.5f, 7}, 2});
        break;
    case icon::renew: {
        Polyline arc;
        for (int i = 0; i < 20; ++i) push_arc_point(arc.points, ImVec2(0, 0), i);
        // The arc's end, where i = 20 would fall: 60 + 14 * 20 = 340 degrees at radius 6.5. The
        // loop stops at 326 degrees, and the arrowhead is built from this same point, so a change
        // to the arc's radius or steps needs a new value here. The head's tip lies one unit
        // further along the arc's direction.
        const ImVec2 e(6.108f, 2.223f);
        arc.points.push_back(e);
        add<Polyline>(s, std::move(arc));
        add<Polyline>(s, {{at(e, {1.921f, 4.956f}), at(e, {0.342f, -0.940f}), at(e, {-4.657f, 2.562f})}});
        break;
    }
    case icon::home:
        add<Polyline>(s, {{{-7, -0.5f}, {0, -7}, {7, -0.5f}}});
        add<Box>(s, {{-5, -1.5f}, {5, 7}, 1});
        break;
    case icon::tray:
        add<Polyline>(s, {{{-7, 1}, {-4.5f, -6}, {4.5f, -6}, {7, 1}}});
        add<Box>(s, {{-7, 1}, {7, 6.5f}, 2});
        break;
    case icon::contact:
        add<Box>(s, {{-6.5f, -7.5f}, {6.5f, 7.5f}, 2});
        add<Ring>(s, {{0, -2}, 2.5f});
        add<Line>(s, {{-3.5f, 4.5f}, {3.5f, 4.5f}});
        break;
    case icon::clock:
        add<Ring>(s, {{0, 0}, 7.5f});
        add<Line>(s, {{0, 0}, {0, -4.5f}});
        add<Line>(s, {{0, 0}, {3.5f, 2}});
        break;
    case icon::gear:
        add<Ring>(s, {{0, 0}, 3});
        // Eight teeth, 45 degrees apart, each a short line from radius 5.5 to 7.5 with a gap
        // around the ring of radius 3.
        for (int i = 0; i < 8; ++i) {
            const float t = static_cast<float>(i) / 8.f * 2.f * IM_PI;
            add<Line>(s, {{5.5f * std::cos(t), 5.5f * std::sin(t)}, {7.5f * std::cos(t), 7.5f * std::sin(t)}});
        }
        break;
    case icon::chat:
    default:
        add<Box>(s, {{-8, -7.5f}, {8, 4.5f}, 4});
        add<Polyline>(s, {{{-4, 4.5f}, {-5.5f, 8.5f}, {0, 4.5f}}});
        break;
    }
    return s;
}

void draw_icon(ImDrawList* dl, ImVec2 c, int kind, ImU32 colour) {
    for (const Shape& shape : icon_shapes(kind)) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, Line>) {
                    dl->AddLine(at(c, s.a), at(c, s.b), colour, stroke);
                } else if constexpr (std::is_same_v<T, Polyline>) {
                    // AddPolyline takes one array of screen positions, so the offsets are moved
                    // into a temporary list first. The line stays open: its last point is not
                    // joined to the first.
                    std::vector<ImVec2> pts;
                    pts.reserve(s.points.size());
                    for (ImVec2 p : s.points) pts.push_back(at(c, p));
                    dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), colour, ImDrawFlags_None, stroke);
                } else if constexpr (std::is_same_v<T, Box>) {
                    dl->AddRect(at(c, s.min), at(c, s.max), colour, s.radius, 0, stroke);
                } else if constexpr (std::is_same_v<T, Ring>) {
                    // A segment count of 0 lets ImGui choose one to suit the radius.
                    dl->AddCircle(at(c, s.centre), s.radius, colour, 0, stroke);
                } else {
                    // What the tests above leave is Dot, the one filled shape. A new shape type
                    // would also land here unless it gets its own branch.
                    dl->AddCircleFilled(at(c, s.centre), s.radius, colour);
                }
            },
            shape);
    }
}

std::optional<std::string> badge_text(int badge) {
    // Zero and negative counts show no badge. Larger ones stop at 9, so 12 shows "9" and the text
    // stays one digit wide.
    if (badge <= 0) return std::nullopt;
    return std::to_string(std::min(badge, 9));
}

Response icon_button(int kind, std::string_view tooltip, bool selected, int badge) {
    Response r = cell_item(tooltip, kind, ImVec2(cell, cell));
    if (r.max.x <= r.min.x) return r;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The selected fill wins over the hover fill, so a selected button looks the same under the
    // pointer.
    if (selected)
        dl->AddRectFilled(r.min, r.max, white_alpha(40).u32(), 10);
    else if (r.hovered)
        dl->AddRectFilled(r.min, r.max, white_alpha(20).u32(), 10);
    const ImVec2 c((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
    draw_icon(dl, c, kind, palette::white.u32());
    if (const auto text = badge_text(badge)) {
        // Centred 7 in from the top right corner with radius 7, so the badge touches both edges
        // without leaving the cell: in a cell at (0, 0) its centre is (27, 7). It is drawn after
        // the icon and covers it where they meet.
        const ImVec2 bc(r.max.x - 7, r.min.y + 7);
        dl->AddCircleFilled(bc, 7, palette::danger.u32());
        const FontRef f = font(bold_family(), 10);
        const ImVec2 ts = text_size(f, *text);
        draw_text(dl, f, ImVec2(bc.x - ts.x * 0.5f, bc.y - ts.y * 0.5f), palette::white.u32(), *text);
    }
    tooltip_on_hover(r, tooltip);
    return r;
}

Response round_icon_button(int kind, std::string_view tooltip) {
    Response r = cell_item(tooltip, kind, ImVec2(cell, cell));
    if (r.max.x <= r.min.x) return r;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c((r.min.x + r.max.x) * 0.5f, (r.min.y + r.max.y) * 0.5f);
    // Radius 17 is half the cell, so the disc fills it. Unlike icon_button, the disc is there
    // without hover too and only gets brighter.
    dl->AddCircleFilled(c, 17, white_alpha(r.hovered ? 40 : 18).u32());
    draw_icon(dl, c, kind, palette::white.u32());
    tooltip_on_hover(r, tooltip);
    return r;
}

std::uint32_t avatar_hash(std::string_view seed) {
    // Unsigned arithmetic wraps, so a seed of any length is fine. Bytes are read as unsigned to
    // give non-ASCII seeds the same value on every platform. "a" gives 7 * 31 + 97 = 314, which is
    // colour index 4. Another start value or factor would change the colours of seeds already in
    // use.
    std::uint32_t h = 7;
    for (unsigned char b : seed) h = h * 31u + b;
    return h;
}

unsigned avatar_index(std::string_view seed) { return avatar_hash(seed) % 5u; }

void avatar(float size, std::string_view seed, std::string_view initials) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + size, pos.y + size));
    ImGui::ItemSize(bb.GetSize());
    // Id 0 makes this an item that takes up space but cannot be clicked or focused.
    if (!ImGui::ItemAdd(bb, 0)) return;
    const AvatarColours colours = avatar_colours(avatar_index(seed));
    ImDrawList* dl = window->DrawList;
    const ImVec2 c(pos.x + size * 0.5f, pos.y + size * 0.5f);
    dl->AddCircleFilled(c, size * 0.5f, colours.background.u32());
    const AvatarContent content = avatar_content(initials);
    if (std::holds_alternative<MonitorGlyph>(content)) {
        // The monitor's measures are meant for an avatar of 40 and scale with the size: at 20, the
        // half width of 9 becomes 4.5.
        const float x = size / 40.f;
        dl->AddRect(ImVec2(c.x - 9 * x, c.y - 8 * x), ImVec2(c.x + 9 * x, c.y + 4 * x), colours.foreground.u32(), 2, 0,
                    1.8f * x);
        dl->AddLine(ImVec2(c.x - 4 * x, c.y + 8 * x), ImVec2(c.x + 4 * x, c.y + 8 * x), colours.foreground.u32(),
                    1.8f * x);
    } else {
        const std::string& text = std::get<std::string>(content);
        const FontRef f = font(bold_family(), 0.42f * size);
        // The measured size is halved on both axes to centre the initials in the disc.
        const ImVec2 ts = text_size(f, text);
        draw_text(dl, f, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), colours.foreground.u32(), text);
    }
    record_item(initials, bb.Min, bb.Max);
}

void presence_dot(bool online) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + 10, pos.y + 10));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, 0)) return;
    // Offline is shown by a half-faded muted colour, so the dot keeps its place in the row.
    const Colour colour = online ? palette::green : palette::muted.faded(0.5f);
    window->DrawList->AddCircleFilled(ImVec2(pos.x + 5, pos.y + 5), 4.5f, colour.u32());
}

Response accent_button(const RichText& text) { return filled_button(text, palette::accent, 8, min_widget_height); }

Response accent_button(std::string_view text) { return accent_button(bold(text)); }

Response disconnect_button() { return filled_button(bold("Bağlantıyı kes"), palette::danger, 17, min_widget_height); }

// Spans the width that is left. With no room left the width is held at 0, so the rectangle never
// turns inside out.
void divider() {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    // One item: 8 points of space, the 1-point line, 8 points of space.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.f);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + 17));
    ImGui::ItemSize(bb.GetSize());
    if (ImGui::ItemAdd(bb, 0))
        window->DrawList->AddRectFilled(ImVec2(pos.x, pos.y + 8), ImVec2(pos.x + width, pos.y + 9), palette::border.u32());
}

}  // namespace app::theme
