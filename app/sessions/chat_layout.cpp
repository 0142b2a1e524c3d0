#include "app/sessions/chat_layout.hpp"

#include <algorithm>

namespace app::session_ui {

namespace {

void start_afresh(ChatLayout& layout, const ChatState& chat, float width) {
    layout = ChatLayout{};
    layout.width = width;
    layout.first = chat.dropped;
    layout.tops.push_back(0);
}

void add_size(ChatLayout& layout, BubbleSize size) {
    layout.widths.push_back(size.width);
    layout.heights.push_back(size.height);
    layout.tops.push_back(layout.tops.back() + size.height + kBubbleGap);
}

// The sizes of lines the chat dropped since they were measured go; the tops start again at 0.
void drop_front(ChatLayout& layout, std::size_t n) {
    const auto cut = [n](auto& v) { v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)); };
    cut(layout.widths);
    cut(layout.heights);
    layout.first += n;
    layout.tops.assign(1, 0);
    for (const float h : layout.heights) layout.tops.push_back(layout.tops.back() + h + kBubbleGap);
}

}  // namespace

void update_layout(ChatState& chat, float width, const MeasureBubble& measure) {
    ChatLayout& layout = chat.layout;
    if (layout.width != width || layout.tops.empty() || chat.dropped < layout.first ||
        chat.dropped - layout.first > layout.heights.size()) {
        start_afresh(layout, chat, width);
    } else if (chat.dropped > layout.first) {
        drop_front(layout, static_cast<std::size_t>(chat.dropped - layout.first));
    }
    // Fewer lines than were measured: they were put in place of the others, the sizes are theirs.
    if (layout.heights.size() > chat.lines.size()) start_afresh(layout, chat, width);
    for (std::size_t i = layout.heights.size(); i < chat.lines.size(); ++i) add_size(layout, measure(chat.lines[i]));
}

double bubble_top(const ChatLayout& layout, std::size_t i) {
    if (layout.tops.empty()) return 0;
    return layout.tops[std::min(i, layout.tops.size() - 1)];
}

double bubbles_height(const ChatLayout& layout) {
    if (layout.heights.empty()) return 0;
    return layout.tops.back() - kBubbleGap;
}

VisibleBubbles visible_bubbles(const ChatLayout& layout, double top, double bottom) {
    const std::size_t n = layout.heights.size();
    // The first bubble whose bottom is below `top`, and the first whose top is at `bottom` or below.
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (layout.tops[mid] + layout.heights[mid] > top) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const std::size_t first = lo;
    hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (layout.tops[mid] >= bottom) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return {first, std::max(first, lo)};
}

}  // namespace app::session_ui
