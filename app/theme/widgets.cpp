// Themed wrappers of ImGui's widgets: per-state borders, the minimum height, the selection stroke.
#include "app/theme/widgets.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/toolkit/frame_hint.hpp"

namespace app::theme {

namespace {

// The std::string behind a field follows every edit (the toolkit's resize callback).
int follow_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

constexpr Colour fill_idle = palette::white;
constexpr Colour fill_hovered = rgb(243, 240, 255);
constexpr Colour fill_pressed = rgb(230, 224, 253);
constexpr Colour border_idle = rgb(220, 218, 210);
constexpr Colour border_hovered = rgb(185, 178, 232);

// Colours go through the style's alpha so disabled widgets fade like ImGui's own.
ImU32 col(Colour c) { return ImGui::GetColorU32(c.vec4()); }

std::string_view visible(std::string_view label) {
    const auto pos = label.find("##");
    return pos == std::string_view::npos ? label : label.substr(0, pos);
}

// ImGui drops the characters queued in the frame in which a text field becomes active (by a click
// or a focus request) without inserting them. Typed right after a click, or the first key that
// wakes a window drawn only on demand, they would be lost; the field gets them in the next frame.
struct HeldCharacters {
    ImGuiContext* context = nullptr;
    ImGuiID field = 0;
    int frame = -1;
    std::vector<ImWchar> chars;
};

HeldCharacters& held_characters() {
    static HeldCharacters h;
    return h;
}

// The held characters go in front of those that came since: they were typed first.
void give_back_held_characters(ImGuiID field) {
    HeldCharacters& h = held_characters();
    if (h.chars.empty()) return;
    const bool same = h.context == ImGui::GetCurrentContext() && h.field == field &&
                      h.frame == ImGui::GetFrameCount() - 1 && ImGui::GetActiveID() == field;
    if (same) {
        ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
        std::vector<ImWchar> all = h.chars;
        all.insert(all.end(), queue.begin(), queue.end());
        queue.resize(0);
        for (const ImWchar c : all) queue.push_back(c);
    }
    if (same || h.frame < ImGui::GetFrameCount() - 1 || h.context != ImGui::GetCurrentContext()) h.chars.clear();
}

void hold_characters(ImGuiID field, std::vector<ImWchar> chars) {
    held_characters() = HeldCharacters{ImGui::GetCurrentContext(), field, ImGui::GetFrameCount(), std::move(chars)};
    toolkit::request_another_frame();
}

// A focus request lands in the next frame; a window drawn on demand must draw it. One extra frame
// per run of frames, so a request that cannot land does not keep the loop spinning.
void frame_for_focus_request(ImGuiID field) {
    static ImGuiContext* context = nullptr;
    static ImGuiID last_field = 0;
    static int last_frame = -2;
    const int frame = ImGui::GetFrameCount();
    const bool repeated = context == ImGui::GetCurrentContext() && last_field == field && last_frame == frame - 1;
    context = ImGui::GetCurrentContext();
    last_field = field;
    last_frame = frame;
    if (!repeated) toolkit::request_another_frame();
}

// Whether a field has had the keyboard focus since its window last appeared, kept in that window's
// storage. A dialog that opens on a field with kept text selects it; a field that takes the focus
// back (after a click beside it, a step of its dialog) keeps its caret and its text.
ImGuiID had_focus_key(ImGuiID field) { return ImHashStr("had-focus", 0, field); }

Response from_item(bool clicked) {
    Response r;
    r.clicked = clicked;
    r.hovered = ImGui::IsItemHovered();
    r.active = ImGui::IsItemActive();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    return r;
}

}  // namespace

void show_hint_from_start(ImGuiID field, std::string_view text) {
    if (!text.empty()) return;
    ImGuiInputTextState* state = ImGui::GetInputTextState(field);
    if (state == nullptr) return;
    // While the field is edited its own copy is what counts (the caller's text follows it).
    if (ImGui::GetActiveID() == field && state->CurLenW != 0) return;
    state->ScrollX = 0;
}

Response button(std::string_view label, const ButtonStyle& style) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
    const std::string_view text = visible(label);
    const FontRef f = font(style.family, style.text_size);
    const ImVec2 ts = text_size(f, text);
    float width = style.width;
    if (width == 0) width = ts.x + st.FramePadding.x * 2;
    if (width < 0) width = std::max(ImGui::GetContentRegionAvail().x, 1.f);
    const float height = std::max(style.min_height, ts.y + st.FramePadding.y * 2);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + height));

    ImGui::BeginDisabled(!style.enabled);
    ImGui::ItemSize(bb.GetSize(), st.FramePadding.y);
    bool hovered = false, held = false, pressed = false;
    if (ImGui::ItemAdd(bb, id)) {
        pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, 0);
        const Colour fill = held && hovered ? fill_pressed : hovered ? fill_hovered : fill_idle;
        ImDrawList* dl = window->DrawList;
        dl->AddRectFilled(bb.Min, bb.Max, col(style.fill ? (hovered ? style.fill->faded(held ? 0.8f : 0.9f) : *style.fill) : fill),
                          style.rounding);
        const Colour border = style.border ? *style.border : hovered ? border_hovered : border_idle;
        if (border.a > 0)
            dl->AddRect(ImVec2(bb.Min.x + 0.5f, bb.Min.y + 0.5f), ImVec2(bb.Max.x - 0.5f, bb.Max.y - 0.5f), col(border),
                        style.rounding, 0, 1.f);
        const ImVec2 tp(bb.Min.x + (width - ts.x) * 0.5f, bb.Min.y + (height - ts.y) * 0.5f);
        draw_text(dl, f, ImVec2(std::floor(tp.x), std::floor(tp.y)), col(style.text.value_or(palette::ink)), text);
        record_item(label, bb.Min, bb.Max, style.enabled);
    }
    ImGui::EndDisabled();
    Response r;
    r.clicked = pressed && style.enabled;
    r.hovered = hovered;
    r.active = held;
    r.min = bb.Min;
    r.max = bb.Max;
    return r;
}

Response text_input(std::string_view label, std::string& text, const TextInputStyle& style) {
    if (ImGui::GetCurrentWindow()->SkipItems) return {};
    const std::string id = "##" + std::string(label);
    const float font_size = ImGui::GetFontSize();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        style.padding.value_or(ImVec2(12, std::max(ImGui::GetStyle().FramePadding.y,
                                                                   (min_widget_height - font_size) * 0.5f))));
    ImGui::BeginDisabled(!style.enabled);
    if (style.focus) ImGui::SetKeyboardFocusHere();
    ImGuiInputTextFlags flags = style.flags;
    if (style.password) flags |= ImGuiInputTextFlags_Password;
    const float width = style.width < 0 ? ImGui::GetContentRegionAvail().x : style.width;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID field = window->GetID(id.c_str());
    give_back_held_characters(field);
    const bool was_active = ImGui::GetActiveID() == field;
    if (window->Appearing) window->StateStorage.SetBool(had_focus_key(field), false);
    const bool had_focus = window->StateStorage.GetBool(had_focus_key(field), false);
    // ImGui starts a field afresh when another one was edited since, and then selects its whole
    // text when a focus request activates it.
    const bool fresh_state = ImGui::GetInputTextState(field) == nullptr;
    show_hint_from_start(field, text);
    const ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
    std::vector<ImWchar> queued(queue.begin(), queue.end());
    bool changed = false;
    if (style.multiline) {
        const float h = style.height > 0 ? style.height : ImGui::GetTextLineHeight() * 3 + 16;
        // The multi-line wrapper takes no hint; the general form draws one on multi-line fields too.
        const std::string hint(style.hint);
        changed = ImGui::InputTextEx(id.c_str(), hint.empty() ? nullptr : hint.c_str(), text.data(),
                                     static_cast<int>(text.capacity()) + 1, ImVec2(width, h),
                                     flags | ImGuiInputTextFlags_Multiline | ImGuiInputTextFlags_CallbackResize,
                                     follow_string, &text);
    } else {
        ImGui::SetNextItemWidth(width);
        const std::string hint(style.hint);
        changed = ImGui::InputTextWithHint(id.c_str(), hint.c_str(), &text, flags);
    }
    const bool now_active = ImGui::GetActiveID() == field;
    if (style.focus && !was_active && now_active) {
        if (ImGuiInputTextState* state = ImGui::GetInputTextState(field)) {
            if (!had_focus) {
                // A dialog opening on the field: what is typed replaces the kept text.
                state->SelectAll();
            } else if (fresh_state) {
                // Taken back, but ImGui no longer knows the caret: it goes to the end, nothing selected.
                state->ClearSelection();
            }
        }
    }
    if (now_active) window->StateStorage.SetBool(had_focus_key(field), true);
    if (!was_active && now_active && !changed && !queued.empty()) hold_characters(field, std::move(queued));
    if (style.focus && !now_active) frame_for_focus_request(field);
    Response r = from_item(false);
    r.changed = changed;
    r.submitted = !style.multiline && ImGui::IsItemDeactivated() &&
                  (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                   ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
    const float rounding = ImGui::GetStyle().FrameRounding;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (r.active) {
        dl->AddRect(r.min, r.max, col(palette::accent), rounding, 0, 1.5f);
    } else {
        dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                    col(r.hovered ? border_hovered : border_idle), rounding, 0, 1.f);
    }
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    record_item(label, r.min, r.max, style.enabled);
    return r;
}

Response checkbox(std::string_view label, bool& value) {
    if (ImGui::GetCurrentWindow()->SkipItems) return {};
    const std::string id(label);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 4));
    const bool changed = ImGui::Checkbox(id.c_str(), &value);
    ImGui::PopStyleVar();
    Response r = from_item(changed);
    r.changed = changed;
    const float side = ImGui::GetFontSize() + 8;
    const ImVec2 box_min(r.min.x, r.min.y + (r.max.y - r.min.y - side) * 0.5f);
    ImGui::GetWindowDrawList()->AddRect(box_min, ImVec2(box_min.x + side, box_min.y + side),
                                        col(r.hovered ? border_hovered : border_idle), ImGui::GetStyle().FrameRounding, 0,
                                        1.f);
    record_item(label, r.min, r.max);
    return r;
}

Response selectable(std::string_view label, bool selected, ImVec2 size) {
    if (ImGui::GetCurrentWindow()->SkipItems) return {};
    const std::string id(label);
    const bool clicked = ImGui::Selectable(id.c_str(), selected, 0, size);
    Response r = from_item(clicked);
    record_item(label, r.min, r.max);
    return r;
}

Response link(std::string_view label, float size) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID(label.data(), label.data() + label.size());
    const std::string_view text = visible(label);
    const FontRef f = font(Family::Proportional, size);
    const ImVec2 ts = text_size(f, text);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + ts.x, pos.y + ts.y));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, id)) return {};
    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, 0);
    ImDrawList* dl = window->DrawList;
    draw_text(dl, f, pos, col(palette::accent), text);
    if (hovered) {
        dl->AddLine(ImVec2(bb.Min.x, bb.Max.y - 1), ImVec2(bb.Max.x, bb.Max.y - 1), col(palette::accent), 1.f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    record_item(label, bb.Min, bb.Max);
    Response r;
    r.clicked = pressed;
    r.hovered = hovered;
    r.active = held;
    r.min = bb.Min;
    r.max = bb.Max;
    return r;
}

}  // namespace app::theme
