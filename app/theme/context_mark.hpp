#pragma once
// Per-frame state of the theme lives in statics keyed by the ImGui context; contexts come and go
// (each test harness makes one, often at the address of the last), so each part marks the
// context it has seen with a do-nothing hook that lives and dies with that context.
#include <imgui.h>
#include <imgui_internal.h>

namespace app::theme::detail {

// True the first time `owner` asks about the current context.
inline bool first_use_of_context(ImGuiID owner) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    for (const ImGuiContextHook& h : ctx->Hooks)
        if (h.Owner == owner) return false;
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Owner = owner;
    hook.Callback = [](ImGuiContext*, ImGuiContextHook*) {};
    ImGui::AddContextHook(ctx, &hook);
    return true;
}

inline constexpr ImGuiID layout_owner = 0x54415601;
inline constexpr ImGuiID modal_owner = 0x54415602;
inline constexpr ImGuiID record_owner = 0x54415603;

}  // namespace app::theme::detail
