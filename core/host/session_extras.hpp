#pragma once
// The host's handling of session messages, shared by the WebRTC path (the data-channel loop) and
// the relay path: the first texts to the viewer, sorting a received text into input, control or
// extra, and acting on the viewer's extras.
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "core/capture/capture.hpp"
#include "core/capture/session_shared.hpp"
#include "core/extras/clipboard.hpp"
#include "core/extras/files.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/host_events.hpp"
#include "core/host/session_shared.hpp"
#include "core/input/input.hpp"

namespace core::host {

// Gives the host's displays; the program lists the real ones, tests script them.
using MonitorLister = std::function<std::vector<core::extras::Monitor>()>;

// The extras of one session; owned by whoever reads the viewer's texts.
struct SessionExtras {
    core::extras::IncomingFiles incoming;
    core::extras::ClipboardSync clipboard;
    core::capture::SharedSettings settings;
    TextSender outbox;
    MonitorLister monitors = core::capture::list_monitors;
};

// What the session's transport carries in one text: the data channel's limit on WebRTC, the
// relay's on the relay. The clipboard watcher logs a text whose message is longer to `events`.
struct ExtrasTransport {
    std::size_t max_message = 0;
    HostEventSender events;
};

// Queues SessionInfo {unattended} (always the first text), starts the clipboard watcher, opens the
// incoming-file state for the received-files folder, then queues Monitors.
SessionExtras start_session_extras(core::capture::SharedSettings settings, TextSender outbox, bool unattended,
                                   ExtrasTransport transport, MonitorLister monitors = core::capture::list_monitors);

// Queues Monitors {list, current}: current is the chosen index limited to the list (0 when empty).
void send_monitors(const SessionExtras& extras);

// What a received text asks of the caller.
namespace channel {
struct Ping {
    std::uint64_t ts = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
};
struct Extra {
    core::extras::Extra extra;
    friend bool operator==(const Extra&, const Extra&) = default;
};
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
}  // namespace channel
using ChannelMsg = std::variant<channel::Ping, channel::Bye, channel::Extra, channel::Nothing>;

// Input is injected (every 30th move logged from the 1st), Idr sets `key_frame_wanted`, Pong and
// texts of no family are dropped; Ping, Bye and extras go back to the caller. A recording request
// starts the injector's hold (see InputHold); one that comes while the hold is on is dropped.
// Never fails.
ChannelMsg parse_channel_msg(std::span<const std::uint8_t> bytes, core::input::InputInjector& injector,
                             const core::capture::SharedFlag& key_frame_wanted, const HostEventSender& events,
                             std::uint64_t& move_count);

// Acts on one extra of the viewer (clipboard, chat, quality, monitor choice, files, recording).
void handle_extra(SessionExtras& extras, core::extras::Extra extra, const HostEventSender& events);

// The bounds the capture thread is held to.
inline constexpr std::uint32_t kMinKbps = 300;
inline constexpr std::uint32_t kMaxKbps = 20000;
inline constexpr std::uint32_t kMinFps = 5;
inline constexpr std::uint32_t kMaxFps = 60;

}  // namespace core::host
