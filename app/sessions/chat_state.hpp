#pragma once
// A chat's state with the chat window's measurements of it, held by App for the host side and by
// every SessionEntry for a viewer session.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct ChatLine {
    bool mine = false;  // written on this side
    std::string text;
    friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// The lines a chat keeps: a longer conversation loses its oldest lines, and the list says so.
inline constexpr std::size_t kChatLinesKept = 1000;

// What the chat window measured of a chat's bubbles at one list width, so that a frame costs the
// bubbles in view and not the whole conversation. Kept by the window (sessions/chat_layout).
struct ChatLayout {
    float width = -1;             // the list width the sizes are for
    std::uint64_t first = 0;      // the line number (counted from the chat's start) of sizes[0]
    std::vector<float> widths;    // each bubble's width and height, for lines[i] at sizes[i]
    std::vector<float> heights;
    std::vector<double> tops;     // top of each bubble from the first one's, gaps counted; one more
                                  // entry than bubbles: where a next one would start
};

// One side's chat: the host side's (App::host_chat) or a viewer session's (SessionEntry::chat).
struct ChatState {
    std::vector<ChatLine> lines;  // at most kChatLinesKept, oldest first
    std::string input;       // text being typed
    std::uint32_t unread = 0;  // lines received while the window was closed
    bool open = false;
    std::uint64_t dropped = 0;  // the oldest lines given up to keep the bound
    ChatLayout layout;          // the window's measurements, not part of the chat's value

    // A line from the other side: appended, and counted unread while the window is closed.
    void receive(std::string text);
    // Appends a line, dropping the oldest beyond kChatLinesKept.
    void append(ChatLine line);
    friend bool operator==(const ChatState& a, const ChatState& b) {
        return a.lines == b.lines && a.input == b.input && a.unread == b.unread && a.open == b.open &&
               a.dropped == b.dropped;
    }
};

}  // namespace app
