#pragma once
// The small records the application state keeps for the host side, the chats and the customer
// screens, and the page enums of the main window. App (app/app.hpp) holds them; SessionEntry holds a
// ChatState too, so they sit apart from App itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/brand/brand.hpp"
#include "app/toolkit/gui.hpp"

namespace app {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ChatLine {
    bool mine = false;  // written on this side
    std::string text;
    friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// The lines a chat keeps: a longer conversation loses its oldest lines, and the list says so.
inline constexpr std::size_t kChatLinesKept = 1000;

// What the chat window measured of a chat's bubbles at one list width, so that a frame costs the
// bubbles in view and not the whole conversation. Kept by the window (session_ui/chat_layout).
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

struct ReceivedFile {
    std::string name;  // the path's file name; empty when it has none
    std::filesystem::path path;
    SteadyTime at{};
};

// The name shown for a received file.
ReceivedFile received_file(std::filesystem::path path, SteadyTime at);

struct PendingRequest {
    std::string viewer_id;
    std::optional<std::string> claimed_by;
    SteadyTime deadline{};
};

struct HostSession {
    std::string viewer_id;
    SteadyTime started{};
};

// The host's signalling connection.
namespace server_state {
struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Online {
    friend bool operator==(const Online&, const Online&) = default;
};
struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace server_state
using ServerState = std::variant<server_state::Connecting, server_state::Online, server_state::Error>;

// The customer's support request.
namespace support_state {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Queued {
    std::string team_name;
    friend bool operator==(const Queued&, const Queued&) = default;
};
struct Claimed {
    std::string technician;
    friend bool operator==(const Claimed&, const Claimed&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace support_state
using SupportState = std::variant<support_state::Idle, support_state::Queued, support_state::Claimed,
                                  support_state::Failed>;

// The open permanent-password dialog.
struct UnattendedDialog {
    std::string password;
    std::string confirm;
    std::optional<std::string> error;  // one of the dialog's fixed texts
};

// Red, green, blue, alpha bytes (straight).
struct Rgba8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Present in quick-support and branded mode only.
struct CustomerUi {
    std::optional<toolkit::Texture> logo;
    SupportState support;
    brand::Brand brand;
    std::string support_name;
    std::string support_note;
    Rgba8 accent{91, 61, 245, 255};
};

// The page of the main window.
enum class Page : std::uint8_t { Connect = 0, Requests = 1, AddressBook = 2, History = 3, Settings = 4 };

// The tab of the history page.
enum class HistoryTab : std::uint8_t { Connections = 0, Accesses = 1, TeamReport = 2 };

}  // namespace app
