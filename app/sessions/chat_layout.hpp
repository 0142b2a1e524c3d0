#pragma once
// The message list's layout: each bubble measured once per list width and kept in the chat's
// ChatLayout, the bubbles' tops summed up, and the lines that reach into the visible part found by
// a search. A frame then costs the bubbles in view, whatever the length of the conversation.
#include <cstddef>
#include <functional>

#include "app/sessions/chat_state.hpp"

namespace app::session_ui {

// Space between two bubbles.
inline constexpr float kBubbleGap = 6;

struct BubbleSize {
    float width = 0, height = 0;
};
using MeasureBubble = std::function<BubbleSize(const ChatLine&)>;

// Brings the chat's layout up to date for a list `width` wide: sizes measured before at this width
// are kept (those of dropped lines given up), lines added since are measured. A new width, or lines
// that are not those measured, start it afresh.
void update_layout(ChatState& chat, float width, const MeasureBubble& measure);

// The top of bubble i (i may be the count: the end of the list), from the first bubble's top.
double bubble_top(const ChatLayout& layout, std::size_t i);
// The bubbles' height from the first one's top to the last one's bottom.
double bubbles_height(const ChatLayout& layout);

// The bubbles [first, last) that reach into the band from `top` to `bottom` (from the first
// bubble's top).
struct VisibleBubbles {
    std::size_t first = 0, last = 0;
    friend bool operator==(const VisibleBubbles&, const VisibleBubbles&) = default;
};
VisibleBubbles visible_bubbles(const ChatLayout& layout, double top, double bottom);

}  // namespace app::session_ui
