#pragma once
// Building the peer connection both sides of a session use, the handler that turns its events
// into channel messages, and the two log lines both sides write about it (the local candidates
// for DUMP_SDP, the selected pair).
//
// Typical use (host; the viewer passes no data_channels but a frame callback):
//
//   auto [gather_tx, gather_rx] = async::make_channel<GatheringDone>();
//   auto [state_tx, state_rx] = async::make_channel<PeerState>();
//   auto [dc_tx, dc_rx] = async::make_channel<DataChannel>();
//   auto pc = build_peer_connection(gather_tx, state_tx, std::make_shared<record::VideoShared>(), dc_tx, nullptr);
//   if (!pc) co_return error;                       // the stack's text, e.g. kRelayWithoutTurnError
//   auto track = (*pc)->add_video_track();          // see webrtc_peer.hpp for the other operations
//
// Channels: `gathering_done` gets one GatheringDone when ICE gathering completes; `state_changes`
// gets every peer-connection state (PeerState: 3 connected, 4 disconnected, 5 failed, 6 closed);
// `data_channels` (host) gets every data channel the viewer opens. The connection holds the
// senders until it is gone, so the receivers close only then.
//
// Inbound video (viewer): every remote track gets a TrackReader with `video_shared` and
// `frame_callback` (decoding through a VideoSink); it runs on the track's streaming thread and
// ends with the track. A lost or frozen peer is reported as disconnected (4) after 4 s and failed
// (5) after 10 s without a packet from it; this relies on the sessions' own traffic (pings every
// 500 ms and their answers), as an idle connection carries nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/async/channel.hpp"
#include "core/net/webrtc_peer.hpp"
#include "core/record/video_shared.hpp"
#include "core/record/video_sink.hpp"

namespace core::net {

// The empty message on `gathering_done`.
struct GatheringDone {};

// Turns the connection's events into channel messages. Every operation returns at once.
struct PeerHandler {
    async::Sender<GatheringDone> gathering_done;
    async::Sender<PeerState> state_changes;
    std::shared_ptr<record::VideoShared> video_shared;
    std::optional<async::Sender<DataChannel>> data_channels;
    record::SharedFrameCallback frame_callback;  // nullptr: absent

    // Complete (3) sends one GatheringDone; other values nothing.
    void on_ice_gathering_state_change(IceGatheringState state) const;
    void on_peer_connection_state_change(PeerState state) const;
    // Sent on `data_channels` when present, dropped otherwise.
    void on_data_channel(DataChannel channel) const;
    // A TrackReader (with its VideoSink) fed with the track's packets; nullptr (packets dropped)
    // when the sink cannot be created.
    std::shared_ptr<PeerEvents::RtpConsumer> on_track() const;
};

// Reads BIND_IP, ICE_URLS, ICE_USER, ICE_CRED, FORCE_RELAY, ICE_MAX_REQ and ice_creds_slot anew,
// builds the connection with a PeerHandler over the five values and starts it. Fails with the
// stack's text (kRelayWithoutTurnError for FORCE_RELAY=1 without a TURN server; a bind address
// that cannot be bound; an ICE server entry that cannot be used).
base::Result<std::shared_ptr<PeerConnection>> build_peer_connection(
    async::Sender<GatheringDone> gathering_done, async::Sender<PeerState> state_changes,
    std::shared_ptr<record::VideoShared> video_shared, std::optional<async::Sender<DataChannel>> data_channels,
    record::SharedFrameCallback frame_callback);

// The same with the settings given (tests and benchmarks).
base::Result<std::shared_ptr<PeerConnection>> build_peer_connection_with(const PeerSettings& settings,
                                                                         std::shared_ptr<const PeerHandler> handler);

// "selected pair: local {type}/{protocol} {address}:{port} <-> remote ..." or
// "selected pair: unavailable".
std::string selected_pair_text(const std::optional<SelectedPair>& pair);

// Up to `attempts` looks at the selected pair, `pause` apart (the first at once; after the last
// failed one its pause still passes). Never fails. The program uses the defaults (about 10 s).
boost::asio::awaitable<std::string> report_selected_pair(std::shared_ptr<PeerConnection> pc, int attempts = 40,
                                                         std::chrono::milliseconds pause = std::chrono::milliseconds(250));

// Where a session's log lines about its connection go (its event channel's Log).
using PeerLog = std::function<void(std::string)>;

// report_selected_pair's line (program defaults), handed to `log`; run as a task of its own.
boost::asio::awaitable<void> log_selected_pair(std::shared_ptr<PeerConnection> pc, PeerLog log);

// With DUMP_SDP set (even empty): every candidate line of the local description `sdp` as
// "[sdp-local] {line}". Without it nothing.
void dump_local_candidates(std::string_view sdp, const PeerLog& log);

}  // namespace core::net
