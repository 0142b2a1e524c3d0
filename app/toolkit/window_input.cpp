#include "app/toolkit/window_input.hpp"

#include <cfloat>
#include <utility>

#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>
#include <imgui_internal.h>

#include "app/toolkit/keys.hpp"
#include "app/toolkit/x11_modifiers.hpp"
#include "base/utf8.hpp"

namespace app::toolkit {

namespace {

Modifiers mods_of(int glfw_mods) {
    return Modifiers{(glfw_mods & GLFW_MOD_CONTROL) != 0, (glfw_mods & GLFW_MOD_ALT) != 0,
                     (glfw_mods & GLFW_MOD_SHIFT) != 0, (glfw_mods & GLFW_MOD_SUPER) != 0};
}

// X11 reports the modifier state from before the event: a Ctrl press says "no ctrl". The state
// after the event is the one the host must follow. The right Alt counts only where X makes it Mod1.
Modifiers after_event(GLFWwindow* w, int key, int action, int glfw_mods) {
    Modifiers m = mods_of(glfw_mods);
    const bool down = action != GLFW_RELEASE;
    auto other = [&](int k) {
        if (glfwGetKey(w, k) != GLFW_PRESS) return false;
        return k != GLFW_KEY_RIGHT_ALT || right_alt_is_alt();
    };
    switch (key) {
    case GLFW_KEY_LEFT_CONTROL: m.ctrl = down || other(GLFW_KEY_RIGHT_CONTROL); break;
    case GLFW_KEY_RIGHT_CONTROL: m.ctrl = down || other(GLFW_KEY_LEFT_CONTROL); break;
    case GLFW_KEY_LEFT_SHIFT: m.shift = down || other(GLFW_KEY_RIGHT_SHIFT); break;
    case GLFW_KEY_RIGHT_SHIFT: m.shift = down || other(GLFW_KEY_LEFT_SHIFT); break;
    case GLFW_KEY_LEFT_ALT: m.alt = down || other(GLFW_KEY_RIGHT_ALT); break;
    case GLFW_KEY_RIGHT_ALT: m.alt = (down && right_alt_is_alt()) || other(GLFW_KEY_LEFT_ALT); break;
    case GLFW_KEY_LEFT_SUPER: m.super = down || other(GLFW_KEY_RIGHT_SUPER); break;
    case GLFW_KEY_RIGHT_SUPER: m.super = down || other(GLFW_KEY_LEFT_SUPER); break;
    default: break;
    }
    return m;
}

// The modifiers held now, in GLFW's view of the events so far.
Modifiers current_mods(GLFWwindow* w) {
    auto down = [&](int a, int b) { return glfwGetKey(w, a) == GLFW_PRESS || glfwGetKey(w, b) == GLFW_PRESS; };
    const bool alt = glfwGetKey(w, GLFW_KEY_LEFT_ALT) == GLFW_PRESS ||
                     (glfwGetKey(w, GLFW_KEY_RIGHT_ALT) == GLFW_PRESS && right_alt_is_alt());
    return Modifiers{down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL), alt,
                     down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT), down(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER)};
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 1099511628211ull; }

}  // namespace

WindowInput::WindowInput(GLFWwindow* window) : window_(window) {
    double x = 0, y = 0;
    glfwGetCursorPos(window, &x, &y);
    last_pointer_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
    GivenState s;
    s.pointer = last_pointer_;
    s.inside = glfwGetWindowAttrib(window, GLFW_HOVERED) != 0;
    s.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
    queue_.start(s);
}

void WindowInput::push(RawEvent e) {
    queue_.push(std::move(e));
    arrived_ = true;
}

void WindowInput::key(int key, int scancode, int action, int mods) {
    // Letters and digits as the layout has them (a German Z sits at the US Y); the keypad keeps its
    // own. Worked out now: the layout and GLFW's key states move on before the event is given.
    const bool printable = key == GLFW_KEY_UNKNOWN || (key >= GLFW_KEY_APOSTROPHE && key <= GLFW_KEY_WORLD_2);
    const Key logical = printable ? key_from_layout(key, glfwGetKeyName(key, scancode)) : key_from_glfw(key);
    push(raw::Key{key, scancode, action, mods,
                  KeyEvent{logical, action != GLFW_RELEASE, action == GLFW_REPEAT, after_event(window_, key, action, mods)}});
}

void WindowInput::character(unsigned int codepoint) { push(raw::Char{codepoint}); }

// GLFW gives a button without a place, and its cursor query asks the X server where the pointer is
// now: the place of the motion before the press is where the click happened.
void WindowInput::mouse_button(int button, int action, int mods) {
    push(raw::Button{button, action, mods, last_pointer_});
}

void WindowInput::scroll(double dx, double dy) { push(raw::Scroll{dx, dy, current_mods(window_)}); }

void WindowInput::cursor_pos(double x, double y) {
    last_pointer_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
    push(raw::Move{last_pointer_});
}

void WindowInput::cursor_enter(bool entered) { push(raw::Enter{entered}); }

void WindowInput::focus(bool focused) { push(raw::Focus{focused}); }

void WindowInput::drop(int count, const char** paths) {
    raw::Drop d;
    for (int i = 0; i < count; ++i)
        if (paths[i] != nullptr) d.paths.emplace_back(paths[i]);
    push(std::move(d));
}

void WindowInput::begin_frame(std::vector<Event>& events, std::vector<std::filesystem::path>& drops) {
    events.clear();
    drops.clear();
    remote_.reset();
    // Characters kept from the frame before go first: they were typed first.
    for (const ImWchar c : carried_) ImGui::GetIO().InputQueueCharacters.push_back(c);
    carried_.clear();
    for (const GivenEvent& g : queue_.take_frame()) {
        if (g.imgui) to_imgui(g.event);
        if (g.app) to_app(g.event, events, drops);
    }
}

void WindowInput::to_imgui(const RawEvent& e) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, raw::Key>) {
                ImGui_ImplGlfw_KeyCallback(window_, v.key, v.scancode, v.action, v.mods);
            } else if constexpr (std::is_same_v<T, raw::Char>) {
                ImGui_ImplGlfw_CharCallback(window_, v.codepoint);
            } else if constexpr (std::is_same_v<T, raw::Scroll>) {
                ImGui_ImplGlfw_ScrollCallback(window_, v.dx, v.dy);
            } else if constexpr (std::is_same_v<T, raw::Enter>) {
                ImGui_ImplGlfw_CursorEnterCallback(window_, v.entered ? GLFW_TRUE : GLFW_FALSE);
            } else if constexpr (std::is_same_v<T, raw::Focus>) {
                ImGui_ImplGlfw_WindowFocusCallback(window_, v.focused ? GLFW_TRUE : GLFW_FALSE);
            }
            // The pointer and buttons reach ImGui through after_backend_frame; drops are the
            // application's alone.
        },
        e);
}

// In place: GCC 12 warns falsely about moving a whole Event that holds a string.
void WindowInput::to_app(const RawEvent& e, std::vector<Event>& events, std::vector<std::filesystem::path>& drops) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, raw::Key>) {
                events.emplace_back(std::in_place_type<KeyEvent>, v.event);
            } else if constexpr (std::is_same_v<T, raw::Char>) {
                if (v.codepoint > 0x10FFFF || (v.codepoint >= 0xD800 && v.codepoint <= 0xDFFF)) return;
                std::string s;
                base::append_utf8(s, static_cast<char32_t>(v.codepoint));
                events.emplace_back(std::in_place_type<TextEvent>, TextEvent{std::move(s)});
            } else if constexpr (std::is_same_v<T, raw::Button>) {
                // GLFW numbers them left, right, middle.
                static constexpr PointerButton map[] = {PointerButton::Primary, PointerButton::Secondary,
                                                        PointerButton::Middle, PointerButton::Extra1,
                                                        PointerButton::Extra2};
                if (v.button < 0 || v.button >= 5) return;
                events.emplace_back(std::in_place_type<PointerButtonEvent>,
                                    PointerButtonEvent{v.pos, map[v.button], v.action == GLFW_PRESS, mods_of(v.mods)});
            } else if constexpr (std::is_same_v<T, raw::Move>) {
                events.emplace_back(std::in_place_type<PointerMoved>, PointerMoved{v.pos});
            } else if constexpr (std::is_same_v<T, raw::Scroll>) {
                events.emplace_back(std::in_place_type<WheelEvent>,
                                    WheelEvent{ImVec2(static_cast<float>(v.dx), static_cast<float>(v.dy)), WheelUnit::Line,
                                               v.modifiers});
            } else if constexpr (std::is_same_v<T, raw::Enter>) {
                if (!v.entered) events.emplace_back(std::in_place_type<PointerGone>);
            } else if constexpr (std::is_same_v<T, raw::Focus>) {
                events.emplace_back(std::in_place_type<FocusEvent>, FocusEvent{v.focused});
            } else {
                drops.insert(drops.end(), v.paths.begin(), v.paths.end());
            }
        },
        e);
}

void WindowInput::after_backend_frame() {
    ImGuiIO& io = ImGui::GetIO();
    const GivenState& s = queue_.given();
    bool held = false;
    for (int i = 0; i < 5; ++i) {
        io.MouseDown[i] = s.buttons[i];
        held = held || s.buttons[i];
    }
    // Outside the window the pointer is nowhere, unless a button held down drags it there.
    io.MousePos = s.inside || held ? s.pointer : ImVec2(-FLT_MAX, -FLT_MAX);
}

void WindowInput::after_screens() {
    ImVector<ImWchar>& chars = ImGui::GetIO().InputQueueCharacters;
    if (chars.empty()) return;
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    bool on_its_way = g.NavMoveSubmitted || g.NavMoveForwardToNextFrame;
    for (const ImGuiWindow* w : g.Windows)
        on_its_way = on_its_way || (w->Active && (w->Hidden || w->Appearing) && !(w->Flags & ImGuiWindowFlags_Tooltip));
    if (!on_its_way) return;
    carried_.assign(chars.begin(), chars.end());
    chars.resize(0);
}

void WindowInput::remote_area(ImVec2 min, ImVec2 max) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    const void* root = g.CurrentWindow != nullptr ? g.CurrentWindow->RootWindow : nullptr;
    remote_ = Remote{Area{min, max}, root, g.LastItemData.ID};
}

void WindowInput::frame_drawn() {
    std::optional<Area> free;
    if (remote_ && remote_area_free(remote_->area, remote_->root_window, remote_->item)) free = remote_->area;
    remote_.reset();
    queue_.frame_drawn(frame_focus(), free);
}

bool remote_area_free(Area area, const void* root_window, unsigned item) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (root_window == nullptr || item == 0) return false;
    // A field being edited is the active item: a click elsewhere would take the keyboard from it.
    if (g.ActiveId != 0 && g.ActiveId != item) return false;
    bool above = false;
    for (const ImGuiWindow* w : g.Windows) {
        if (w == root_window) {
            above = true;
            continue;
        }
        if (!above || !w->Active || w->RootWindow == root_window) continue;
        if (w->Flags & (ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoMouseInputs)) continue;
        // One still laid out unseen (a dialog that opens) shows where it lies only in the next frame.
        if (w->Hidden) return false;
        const bool overlaps = w->Pos.x < area.max.x && w->Pos.x + w->Size.x > area.min.x && w->Pos.y < area.max.y &&
                              w->Pos.y + w->Size.y > area.min.y;
        if (overlaps) return false;
    }
    return above;
}

FrameFocus frame_focus() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    std::uint64_t h = 1469598103934665603ull;
    h = mix(h, g.ActiveId);
    h = mix(h, g.NavWindow != nullptr ? g.NavWindow->ID : 0);
    h = mix(h, g.NavId);
    h = mix(h, (g.NavMoveSubmitted || g.NavMoveForwardToNextFrame || g.NavInitRequest) ? 1 : 0);
    // Windows that take input, and whether each is still being laid out unseen.
    for (const ImGuiWindow* w : g.Windows) {
        if (!w->Active || (w->Flags & ImGuiWindowFlags_Tooltip)) continue;
        h = mix(h, w->ID);
        h = mix(h, (w->Hidden ? 1u : 0u) | (w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0 ? 2u : 0u));
    }
    return FrameFocus{h};
}

}  // namespace app::toolkit
