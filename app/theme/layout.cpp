// Panels by id, the page card and the modal card.
#include "app/theme/layout.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include <imgui_internal.h>

#include "app/theme/context_mark.hpp"
#include "app/theme/widgets.hpp"
#include "app/toolkit/frame_hint.hpp"

namespace app::theme {

namespace {

// Layout of the current frame; reset when a new frame starts.
// Frame numbers start again with every ImGui context (each test harness has its own).
struct FrameLayout {
    // No ImGui frame has number -1, so the first layout() call after construction or a reset
    // always sets up `remaining`.
    int frame = -1;
    Rect remaining;
    std::map<std::string, float, std::less<>> last_size;  // panel id -> content extent last frame
};

// A new frame gives back the whole display but keeps `last_size`, which must outlive the frame to
// size the panels that have no `exact`. A new context drops both; that test comes first because
// its frame number could equal the stored one.
FrameLayout& layout() {
    static FrameLayout l;
    const int f = ImGui::GetFrameCount();
    if (detail::first_use_of_context(detail::layout_owner)) l = FrameLayout{};
    if (l.frame != f) {
        l.frame = f;
        l.remaining = Rect{ImVec2(0, 0), ImGui::GetIO().DisplaySize};
    }
    return l;
}

struct ModalState {
    int frame = -1;
    std::string current_last;   // last modal drawn in this frame
    std::string previous_last;  // last modal drawn in the previous frame: the topmost
    // Compared with the current frame, so a used Escape expires by itself when the next frame
    // starts.
    int escape_used_frame = -1;
};

// The first call in a frame moves `current_last` to `previous_last`. If frame 7 ended with modal
// "b", frame 8 sees "b" as topmost; if the next call comes only in frame 9, the name is stale and
// nothing counts as topmost.
ModalState& modals() {
    static ModalState m;
    const int f = ImGui::GetFrameCount();
    if (detail::first_use_of_context(detail::modal_owner)) m = ModalState{};
    if (m.frame != f) {
        m.previous_last = m.frame == f - 1 ? m.current_last : std::string();
        m.current_last.clear();
        m.frame = f;
    }
    return m;
}

enum class Side { Top, Bottom, Left, Right, Central };

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// Cuts a strip off the remaining rectangle and draws `body` in a window of that size. On a
// 1000x700 display a top panel of 52 leaves y 52 to 700, so a left panel of 262 drawn next is 648
// high.
void panel(Side side, std::string_view id, const PanelOptions& opts, const std::function<void()>& body) {
    FrameLayout& l = layout();
    const std::string key(id);
    Rect& rest = l.remaining;
    const bool vertical = side == Side::Top || side == Side::Bottom;
    float extent = 0;
    if (side != Side::Central) {
        if (opts.exact) {
            extent = *opts.exact;
        } else {
            // A panel not measured yet starts at `min`; its real extent is known only after `body`
            // has run once.
            const auto it = l.last_size.find(key);
            extent = std::max(opts.min, it == l.last_size.end() ? opts.min : it->second);
        }
        // Cut to the space left, then raised to 0, so `remaining` never turns inside out: with 30
        // points left, an `exact` of 52 takes 30.
        extent = std::min(extent, vertical ? rest.height() : rest.width());
        extent = std::max(extent, 0.f);
    }
    Rect r = rest;
    switch (side) {
    case Side::Top:
        r.max.y = r.min.y + extent;
        rest.min.y = r.max.y;
        break;
    case Side::Bottom:
        r.min.y = r.max.y - extent;
        rest.max.y = r.min.y;
        break;
    case Side::Left:
        r.max.x = r.min.x + extent;
        rest.min.x = r.max.x;
        break;
    case Side::Right:
        r.min.x = r.max.x - extent;
        rest.max.x = r.min.x;
        break;
    case Side::Central:
        // Leaves an empty rectangle at the bottom right corner, so a panel drawn after the central
        // one gets extent 0.
        rest.min = rest.max;
        break;
    }
    ImGui::SetNextWindowPos(r.min);
    // ImGui reads a size of 0 on an axis as a request to auto-fit it, so an empty panel asks for 1
    // point instead.
    ImGui::SetNextWindowSize(ImVec2(std::max(r.width(), 1.f), std::max(r.height(), 1.f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, opts.padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, opts.border ? 1.f : 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
    // ImGui keeps windows at least 32 high; a 20-point banner must be allowed.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, opts.background.value_or(palette::panel).vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, opts.border.value_or(palette::border).vec4());
    ImGuiWindowFlags flags = panel_flags;
    if (!opts.scroll) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    const std::string name = key + "##panel";
    if (ImGui::Begin(name.c_str(), nullptr, flags)) {
        // Begin has already taken these values; popping before `body` keeps them from windows
        // opened inside it. The other branch must pop the same counts.
        ImGui::PopStyleVar(4);
        ImGui::PopStyleColor(2);
        body();
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        // CursorMaxPos is the furthest point the content reached on screen, so the leading padding
        // is already in the difference and only the trailing one is added. A top panel at y 52
        // with content down to 100 and padding 8 used 56.
        const float used = vertical ? w->DC.CursorMaxPos.y - w->Pos.y + opts.padding.y
                                    : w->DC.CursorMaxPos.x - w->Pos.x + opts.padding.x;
        if (side != Side::Central) {
            // A new id starts at 0 here, so its first measurement normally asks for another frame.
            // The half-point tolerance keeps tiny differences from asking again and again.
            float& last = l.last_size[key];
            // The size shows only in the next frame: ask for it when the content grew or shrank.
            if (!opts.exact && std::abs(last - used) > 0.5f) toolkit::request_another_frame();
            last = std::max(used, 0.f);
        }
    } else {
        ImGui::PopStyleVar(4);
        ImGui::PopStyleColor(2);
    }
    // ImGui needs End after each Begin, even one that returned false.
    ImGui::End();
}

}  // namespace

void top_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body) {
    panel(Side::Top, id, opts, body);
}
void bottom_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body) {
    panel(Side::Bottom, id, opts, body);
}
void left_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body) {
    panel(Side::Left, id, opts, body);
}
void right_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body) {
    panel(Side::Right, id, opts, body);
}
void central_panel(std::string_view id, const PanelOptions& opts, const std::function<void()>& body) {
    panel(Side::Central, id, opts, body);
}

Rect remaining_rect() { return layout().remaining; }

// Narrows the window's own work and content rectangles while `body` runs, then puts them back for
// whatever follows. The group turns everything drawn into one last item, whose rectangle card()
// reads for its height.
void inset(std::string_view id, ImVec2 at, float right, const std::function<void()>& body) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::PushID(std::string(id).c_str());
    ImGui::SetCursorScreenPos(at);
    // Widgets that fill the width and wrapped text stop at `right`, not at the window's edge.
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = right;
    window->ContentRegionRect.Max.x = right;
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(right);
    body();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;
    ImGui::PopID();
}

Rect card(std::string_view id, const std::function<void()>& body, const CardOptions& opts) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    ImDrawList* dl = window->DrawList;
    const ImVec2 start = window->DC.CursorPos;
    // A negative width takes what is available, but at least both margins, so the content width
    // cannot fall below 0.
    const float width = opts.width < 0 ? std::max(ImGui::GetContentRegionAvail().x, 2 * opts.margin) : opts.width;
    const float right = start.x + width - opts.margin;

    // ImGui 1.86 has no auto-height child: the content goes on channel 1 first, then the box behind
    // it on channel 0 once its height is known.
    ImDrawListSplitter splitter;
    splitter.Split(dl, 2);
    splitter.SetCurrentChannel(dl, 1);
    inset(id, ImVec2(start.x + opts.margin, start.y + opts.margin), right, body);
    // With the start at y 100, margin 24 and content ending at 180, the bottom is 204; a
    // `min_height` of 150 would move it to 250. An empty body still gets both margins.
    const float bottom =
        std::max(std::max(ImGui::GetItemRectMax().y, start.y + opts.margin) + opts.margin, start.y + opts.min_height);
    const Rect box{start, ImVec2(start.x + width, bottom)};

    splitter.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(box.min, box.max, ImGui::GetColorU32(opts.fill.vec4()), opts.rounding);
    // The half-point inset centres the 1-point line on pixels inside the box.
    dl->AddRect(ImVec2(box.min.x + 0.5f, box.min.y + 0.5f), ImVec2(box.max.x - 0.5f, box.max.y - 0.5f),
                ImGui::GetColorU32(opts.border.vec4()), opts.rounding, 0, 1.f);
    splitter.Merge(dl);

    // Back to the start, so the parent window lays out the card as one item of the full box size,
    // bottom margin included. Item queries after card() then refer to the whole box.
    ImGui::SetCursorScreenPos(start);
    ImGui::ItemSize(ImVec2(width, box.height()));
    ImGui::ItemAdd(ImRect(box.min, box.max), 0);
    return box;
}

bool escape_pressed() {
    if (ImGui::GetCurrentContext() == nullptr) return false;
    const ModalState& m = modals();
    // Without key repeat, so holding Escape counts once.
    return m.escape_used_frame != m.frame && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}

void consume_escape() { modals().escape_used_frame = ImGui::GetFrameCount(); }

// Draws two windows, backdrop then frame, and brings each to the front, so a modal drawn later
// covers an earlier one. A modal can take Escape only from its second frame on, once
// `previous_last` names it.
ModalResult modal(std::string_view id, const ModalOptions& opts, const std::function<void()>& body) {
    ModalState& m = modals();
    const std::string key(id);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ModalResult result;

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, from_premultiplied(0, 0, 0, 100).vec4());
    const std::string backdrop = key + "##modal-backdrop";
    ImGui::Begin(backdrop.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Must be read while the backdrop is the current window. It is false when the pointer is over
    // the white frame, which is a window of its own.
    const bool backdrop_hovered = ImGui::IsWindowHovered();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    const float outer = opts.width + 2 * opts.margin;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum fix the width (380 + 2 * 28 = 436 by default), while auto-resize
    // picks the height up to the display's.
    ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0), ImVec2(outer, std::max(display.y, 1.f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(opts.margin, opts.margin));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, opts.rounding);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::white.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::border.vec4());
    const std::string frame = key + "##modal";
    ImGui::Begin(frame.c_str(), nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImGui::BringWindowToDisplayFront(w);
    // Only on appearing, so focus that moves elsewhere later is not pulled back each frame.
    if (ImGui::IsWindowAppearing()) ImGui::SetWindowFocus();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
    body();
    // Auto-resize works from the content measured in the previous frame, so this rectangle follows
    // a change of content one frame late.
    result.min = w->Pos;
    result.max = ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    ImGui::End();

    result.backdrop_clicked = backdrop_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    // Checked after `body`, so a widget inside that calls consume_escape() keeps the key from the
    // modal.
    if (m.previous_last == key && escape_pressed()) {
        consume_escape();
        result.escape = true;
    }
    m.current_last = key;
    return result;
}

}  // namespace app::theme
