#pragma once
// Session messages between a paired viewer and host (data channel "input" or relay Text frames):
// one compact JSON object per text, tagged by "t". Three families share no tag: `Control`,
// `InputEvent`, `Extra`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace core::extras {

// --- Control ---
struct Ping {
    std::uint64_t ts = 0;  // viewer's session clock, microseconds
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::uint64_t ts = 0;  // copied from the Ping
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Idr {
    friend bool operator==(const Idr&, const Idr&) = default;
};
struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
};
using Control = std::variant<Ping, Pong, Idr, Bye>;

// --- InputEvent (viewer to host) ---
struct Move {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
struct Button {
    std::uint8_t b = 0;  // 1 left, 2 middle, 3 right
    bool down = false;
    friend bool operator==(const Button&, const Button&) = default;
};
struct Key {
    std::uint32_t sym = 0;  // X11 keysym
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
};
struct Wheel {
    std::int32_t dy = 0;  // positive: toward the user (scroll down)
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
using InputEvent = std::variant<Move, Button, Key, Wheel>;

// One display of the host.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    bool primary = false;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// --- Extra ---
struct Clip {
    std::string text;
    friend bool operator==(const Clip&, const Clip&) = default;
};
struct Chat {
    std::string text;
    friend bool operator==(const Chat&, const Chat&) = default;
};
struct Quality {
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
    friend bool operator==(const Quality&, const Quality&) = default;
};
struct SessionInfo {
    bool unattended = false;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
struct Monitors {
    std::vector<Monitor> list;
    std::uint32_t current = 0;
    friend bool operator==(const Monitors&, const Monitors&) = default;
};
struct SelectMonitor {
    std::uint32_t index = 0;
    friend bool operator==(const SelectMonitor&, const SelectMonitor&) = default;
};
struct FileOpen {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const FileOpen&, const FileOpen&) = default;
};
struct FileData {
    std::uint32_t id = 0;
    std::string data;  // padded base64
    friend bool operator==(const FileData&, const FileData&) = default;
};
struct FileEnd {
    std::uint32_t id = 0;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
};
struct FileAck {
    std::uint32_t id = 0;
    bool ok = false;
    std::string msg;
    friend bool operator==(const FileAck&, const FileAck&) = default;
};
struct FileRequest {
    friend bool operator==(const FileRequest&, const FileRequest&) = default;
};
struct RecordRequest {
    friend bool operator==(const RecordRequest&, const RecordRequest&) = default;
};
struct RecordConsent {
    bool ok = false;
    friend bool operator==(const RecordConsent&, const RecordConsent&) = default;
};
struct RecordStop {
    friend bool operator==(const RecordStop&, const RecordStop&) = default;
};
using Extra = std::variant<Clip, Chat, Quality, SessionInfo, Monitors, SelectMonitor, FileOpen, FileData,
                           FileEnd, FileAck, FileRequest, RecordRequest, RecordConsent, RecordStop>;

// Texts nested this deep or deeper are refused (the message object is level 1).
inline constexpr std::size_t kSessionMsgDepthRefused = 128;

// --- Writers (never fail) ---
std::string encode_control(const Control& c);
std::string encode_input_event(const InputEvent& e);
std::string encode_extra(const Extra& e);
std::string encode_ping(std::uint64_t ts);  // {"t":"ping","ts":<ts>}
std::string encode_pong(std::uint64_t ts);  // {"t":"pong","ts":<ts>}
std::string encode_idr();                   // {"t":"idr"}
std::string encode_control_bye();           // {"t":"bye"}

// --- Readers: a rejection means "not a text of this family" ---
base::Result<Control> decode_control(std::string_view text);
base::Result<InputEvent> decode_input_event(std::string_view text);
base::Result<Extra> decode_extra(std::string_view text);

// Round trip of a Pong on the viewer: now - ts, or 0 when ts lies ahead of now.
std::uint64_t pong_round_trip_us(std::uint64_t now_us, std::uint64_t ts);

// What a received text is, tried in each side's order; nullopt when no family accepts it
// (such a text is dropped without a word).
// Host: input event, then control, then extra.
using HostReceived = std::variant<InputEvent, Control, Extra>;
std::optional<HostReceived> classify_on_host(std::string_view text);
// Viewer: control, then extra (it never reads input events).
using ViewerReceived = std::variant<Control, Extra>;
std::optional<ViewerReceived> classify_on_viewer(std::string_view text);

}  // namespace core::extras
