#pragma once
// The capture side that each of the host's streaming sessions (WebRTC and relay) holds: the
// capture thread's flags and settings, the units it delivers, the queues towards the viewer, the
// file ids and the once-a-second send statistics.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/capture/session_shared.hpp"
#include "core/host/host_events.hpp"
#include "core/host/media_session.hpp"
#include "core/host/session_shared.hpp"

namespace core::host {

struct SessionCapture {
    using Clock = std::chrono::steady_clock;

    core::capture::SharedFlag stop = core::capture::make_flag();
    core::capture::SharedFlag key_frame_wanted = core::capture::make_flag();
    core::capture::SharedSettings settings = core::capture::make_session_settings();
    core::capture::VideoUnitReceiver units;
    bool alive = true;  // false once the capture thread has closed `units`
    TextSender outbox;
    TextSender file_outbox;
    FileIds file_ids;
    Clock::time_point session_start = Clock::now();
    Clock::time_point stats_start = session_start;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;

    // The receiving ends of the two queues, for whoever sends to the viewer.
    struct Queues {
        TextReceiver outbox;
        TextReceiver files;
    };
    // Starts the capture thread (its lines go out as Log) and makes the session outbox and the file
    // outbox.
    Queues start(const MediaOptions& options, const HostEventSender& events);
    // The session and its statistics start now.
    void restart_clocks();
    // Counts one unit sent; once a second has passed since the last report, gives
    // "sent {frames} frames, {kbit/s} kbit/s" and counts from zero again.
    std::optional<std::string> count_sent(std::uint64_t unit_bytes);
};

}  // namespace core::host
