/*
 * Bounds a chat's memory: receive caps a line's length, then append trims the list's front.
 */
#include "app/sessions/chat_state.hpp"

#include <cstddef>
#include <utility>

#include "app/toolkit/text_bounds.hpp"

namespace app {

void ChatState::receive(std::string text) {
    // No longer than the sender's own field lets anyone type.
    if (text.size() > toolkit::kChatLineChars) text = toolkit::cap_chars(text, toolkit::kChatLineChars);
    append(ChatLine{false, std::move(text)});
    if (!open) ++unread;
}

void ChatState::append(ChatLine line) {
    lines.push_back(std::move(line));
    if (lines.size() <= kChatLinesKept) return;
    const std::size_t over = lines.size() - kChatLinesKept;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(over));
    // update_layout compares this count with its own first line number to discard erased lines'
    // sizes: at 1001 lines, one goes and dropped rises by 1.
    dropped += over;
}

}  // namespace app
