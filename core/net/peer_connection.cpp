/*
 * Ties one peer connection to the program's channels and to its log. The given senders and video
 * values are packed into a shared PeerHandler, and the connection gets four callbacks that each
 * own a reference to it, so the handler lives as long as any of them. An event then travels from
 * the connection through a callback to a handler method, which sends a channel message or builds a
 * reader for an incoming track. The logging half polls the finished connection for its selected
 * pair and filters candidate lines out of an SDP text.
 */
#include "core/net/peer_connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/env.hpp"
#include "core/net/sdp_lines.hpp"
#include "core/net/track_reader.hpp"

namespace core::net {

namespace asio = boost::asio;

void PeerHandler::on_ice_gathering_state_change(IceGatheringState state) const {
    // GatheringDone carries no state, so a receiver takes any message as the end of gathering;
    // intermediate states must not send one.
    if (state == IceGatheringState::Complete) gathering_done.send(GatheringDone{});
}

void PeerHandler::on_peer_connection_state_change(PeerState state) const { state_changes.send(state); }

void PeerHandler::on_data_channel(DataChannel channel) const {
    if (data_channels) data_channels->send(std::move(channel));
}

// Each call makes a new reader, but video_shared and frame_callback stay those of the handler, so
// several tracks would report into the same shared state.
std::shared_ptr<PeerEvents::RtpConsumer> PeerHandler::on_track() const {
    auto reader = TrackReader::start(video_shared, frame_callback);
    if (!reader) {
        // Nothing here can tell the session; the session loop ends it on this and logs why.
        if (video_shared) record::note_decoder_failure(*video_shared, false, reader.error().to_string());
        return nullptr;
    }
    // The reader lives with the consumer, which the track's sink owns; both calls come from that
    // sink's streaming thread (or after it has stopped).
    auto shared_reader = std::make_shared<TrackReader>(std::move(*reader));
    auto consumer = std::make_shared<PeerEvents::RtpConsumer>();
    // Both closures own the same reader, so packets and the final end reach one state, which is
    // destroyed with the last closure.
    consumer->packet = [shared_reader](std::span<const std::uint8_t> bytes) { shared_reader->push_bytes(bytes); };
    consumer->end = [shared_reader] { shared_reader->end(); };
    return consumer;
}

base::Result<std::shared_ptr<PeerConnection>> build_peer_connection_with(const PeerSettings& settings,
                                                                         std::shared_ptr<const PeerHandler> handler) {
    // All callbacks are set before create runs, so an event raised during creation already finds
    // its handler.
    PeerEvents events;
    events.gathering_state = [handler](IceGatheringState s) { handler->on_ice_gathering_state_change(s); };
    events.connection_state = [handler](PeerState s) { handler->on_peer_connection_state_change(s); };
    events.data_channel = [handler](DataChannel c) { handler->on_data_channel(std::move(c)); };
    events.remote_track = [handler] { return handler->on_track(); };
    return PeerConnection::create(settings, std::move(events));
}

base::Result<std::shared_ptr<PeerConnection>> build_peer_connection(
    async::Sender<GatheringDone> gathering_done, async::Sender<PeerState> state_changes,
    std::shared_ptr<record::VideoShared> video_shared, std::optional<async::Sender<DataChannel>> data_channels,
    record::SharedFrameCallback frame_callback) {
    auto handler = std::make_shared<PeerHandler>(PeerHandler{
        .gathering_done = std::move(gathering_done),
        .state_changes = std::move(state_changes),
        .video_shared = std::move(video_shared),
        .data_channels = std::move(data_channels),
        .frame_callback = std::move(frame_callback),
    });
    return build_peer_connection_with(peer_settings_from_env(), std::move(handler));
}

std::string selected_pair_text(const std::optional<SelectedPair>& pair) {
    if (!pair) return "selected pair: unavailable";
    const auto& l = pair->local;
    const auto& r = pair->remote;
    return fmt::format("selected pair: local {}/{} {}:{} <-> remote {}/{} {}:{}", l.type, l.protocol, l.address,
                       l.port, r.type, r.protocol, r.address, r.port);
}

asio::awaitable<std::string> report_selected_pair(std::shared_ptr<PeerConnection> pc, int attempts,
                                                  std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < attempts; ++i) {
        // A null connection is no error: each round only pauses, and the result is the
        // "unavailable" text.
        if (pc) {
            if (auto pair = co_await pc->selected_pair()) co_return selected_pair_text(pair);
        }
        timer.expires_after(pause);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return selected_pair_text(std::nullopt);
}

// Both parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once the caller that spawned the task has moved on.
asio::awaitable<void> log_selected_pair(std::shared_ptr<PeerConnection> pc, PeerLog log) {
    log(co_await report_selected_pair(std::move(pc)));
}

void dump_local_candidates(std::string_view sdp, const PeerLog& log) {
    if (!base::env_var("DUMP_SDP")) return;
    for (const auto& line : candidate_lines(sdp)) log(fmt::format("[sdp-local] {}", line));
}

}  // namespace core::net
