/*
 * Starts the capture for one session, wires it to the video unit queue and the two outgoing text
 * queues, and keeps the running tally of what was sent.
 */
#include "core/host/session_capture.hpp"

#include <fmt/format.h>

namespace core::host {

SessionCapture::Queues SessionCapture::start(const MediaOptions& options, const HostEventSender& events) {
    auto [units_tx, units_rx] = core::capture::make_video_units();
    units = std::move(units_rx);
    const core::capture::LogSink log = [events](std::string text) { send_host_event(events, event::Log{std::move(text)}); };
    options.start_capture(log, std::move(units_tx), stop, key_frame_wanted, settings);
    auto [outbox_tx, outbox_rx] = make_session_outbox();
    auto [file_tx, file_rx] = make_file_outbox();
    outbox = std::move(outbox_tx);
    file_outbox = std::move(file_tx);
    return Queues{std::move(outbox_rx), std::move(file_rx)};
}

// A single clock reading serves both, so the session and its first statistics period begin at the
// same instant.
void SessionCapture::restart_clocks() { session_start = stats_start = Clock::now(); }

std::optional<std::string> SessionCapture::count_sent(std::uint64_t unit_bytes) {
    bytes += unit_bytes;
    frames += 1;
    // Until a full second has passed the unit is only tallied; 30 units totalling 125,000 bytes
    // then give "sent 30 frames, 1000 kbit/s".
    if (Clock::now() - stats_start < std::chrono::seconds(1)) return std::nullopt;
    std::string line = fmt::format("sent {} frames, {} kbit/s", frames, bytes * 8 / 1000);
    frames = bytes = 0;
    stats_start = Clock::now();
    return line;
}

}  // namespace core::host
