// The right-hand chat panel of either side; its content is the chat window.
#include <algorithm>

#include "app/screens/session_window/chat_window.hpp"
#include "app/theme/layout.hpp"

namespace app::session_ui {

std::optional<std::string> chat_panel(ChatState& chat, toolkit::Gui&, std::string_view id) {
    std::optional<std::string> sent;
    // While the chat is closed nothing is laid out and the result is empty, just as in a frame
    // without a sent message.
    if (!chat.open) return sent;
    const float available = theme::remaining_rect().width();
    theme::PanelOptions options;
    // At 599 points available the panel is 599 wide; at 600 it is 300, which leaves the other 300
    // free beside it.
    options.exact = available < 600 ? available : 300;
    options.background = theme::palette::white;
    theme::right_panel(id, options, [&] {
        const ImVec2 pos = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        ImGui::GetWindowDrawList()->AddRect(pos, ImVec2(pos.x + size.x, pos.y + size.y), theme::palette::border.u32());
        session_ui::chat_window(chat, sent);
    });
    return sent;
}

}  // namespace app::session_ui
