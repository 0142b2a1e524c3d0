#pragma once
// The WebRTC peer connection as the sessions use it: a small adapter over the media stack
// (GStreamer webrtcbin, kept out of this header).
//
// Who uses what:
//   host media session                        viewer session
//   ------------------                        --------------
//   build_peer_connection (peer_connection.hpp) on both sides, then:
//   add_video_track()                         add_recvonly_video_transceiver()
//                                             create_data_channel("input")
//                                             create_offer() -> set_local_description()
//                                             wait for gathering_done, local_description()
//   set_remote_description(offer)             ...sends the offer...
//   create_answer() -> set_local_description()
//   wait for gathering_done, local_description()
//   ...sends the answer...                    set_remote_description(answer)
//   state_changes: 3 connected                state_changes: 3 connected
//   data_channels: the viewer's "input"       the remote track reaches the TrackReader by itself
//   LocalVideoTrack::write_sample(unit)       DataChannel::send_text / events()
//   close()                                   close()
//
// No trickle: each side waits for `gathering_done` and then reads the local description, which
// then holds every candidate. Candidates are never added one by one.
//
// The peer's DTLS certificate is checked against the remote description's "a=fingerprint:sha-256"
// (set_remote_description is called only with the MAC-verified text). Until the check has passed,
// no data-channel event is delivered, no text is sent, no inbound video reaches the track reader,
// no sample is sent and the state "connected" is not reported. On a mismatch the connection is
// closed at once and reported as failed (5).
//
// Threads: every operation may be called from any thread or task. The channels and callbacks are
// fed from the media stack's own threads and never wait on the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/async/channel.hpp"
#include "core/net/peer_config.hpp"
#include "core/net/peer_stats.hpp"
#include "core/net/sdp_json.hpp"
#include "core/net/text_reassembly.hpp"

namespace core::net {

// State values as the sessions compare them (W3C names, the stack's numbering).
enum class IceGatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };
enum class PeerState : std::uint8_t {
    Unspecified = 0,
    New = 1,
    Connecting = 2,
    Connected = 3,
    Disconnected = 4,
    Failed = 5,
    Closed = 6,
};

// ---- data channel ---------------------------------------------------------------------------

struct DataChannelOpen {};
struct DataChannelMessage {
    std::vector<std::uint8_t> data;  // the text's bytes, or the binary message
    bool is_text = true;
};
struct DataChannelClose {};
using DataChannelEvent = std::variant<DataChannelOpen, DataChannelMessage, DataChannelClose>;

namespace detail {
struct PeerCore;
struct ChannelCore;
struct TrackCore;
}  // namespace detail

// A data channel handle (shared). Created by the viewer with create_data_channel, handed to the
// host through `data_channels` when the viewer's channel arrives.
class DataChannel {
public:
    explicit DataChannel(std::shared_ptr<detail::ChannelCore> core);

    std::string label() const;

    // The channel's events, in order: Open (also when the channel was already open when it was
    // handed over), Message..., Close. After Close the stream ends (the receiver reports closed);
    // it also ends when the connection is closed. One reader; race it with try_recv/wait_ready.
    async::Receiver<DataChannelEvent>& events();

    // Queues one text message (at most kMaxDataChannelMessage bytes). Completes at once; fails when
    // the channel is not open, the peer is not verified, or the text is too long (the failure is
    // also logged).
    base::Status send_text(std::string_view text);

    // Bytes queued for sending and not yet handed to the transport; 0 when it cannot be read.
    std::uint64_t buffered_amount() const;

    // Closes this channel (the peer sees Close).
    void close();

    const std::shared_ptr<detail::ChannelCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

// ---- local video track (host) ------------------------------------------------------------------

// One outgoing H.264 track: access units go in through the stack's packetiser (RFC 6184,
// packetisation mode 1) with payload type kH264PayloadType (h264_caps.hpp).
class LocalVideoTrack {
public:
    explicit LocalVideoTrack(std::shared_ptr<detail::TrackCore> core);

    // One Annex-B access unit (copied). Its RTP time stamp is the time of writing on the 90 kHz
    // clock (from the first unit); `duration` is the unit's nominal length. Before the peer is verified the unit is
    // dropped (ok); after a fingerprint mismatch or once closed it fails.
    base::Status write_sample(std::span<const std::uint8_t> access_unit, std::chrono::nanoseconds duration);

    // The SSRC the track sends with (one).
    std::vector<std::uint32_t> ssrcs() const;
    // Payload types of the sender's codecs, first the one in use: {kH264PayloadType}.
    std::vector<std::uint8_t> payload_types() const;

    std::string id() const;
    std::string stream_id() const;

private:
    std::shared_ptr<detail::TrackCore> core_;
};

// ---- the connection -------------------------------------------------------------------------

// What the connection reports, called on the stack's threads. Each callback must return at once
// and never wait on the caller's tasks or locks (post into a channel). Unset ones are skipped.
struct PeerEvents {
    std::function<void(IceGatheringState)> gathering_state;
    std::function<void(PeerState)> connection_state;
    std::function<void(DataChannel)> data_channel;  // a channel the remote peer opened
    // A remote track arrived: return the consumer of its RTP packets (each packet's bytes as they
    // travel; called on the track's streaming thread, in arrival order) or nullptr to drop them.
    struct RtpConsumer {
        std::function<void(std::span<const std::uint8_t>)> packet;
        std::function<void()> end;  // the track ended (once)
    };
    std::function<std::shared_ptr<RtpConsumer>()> remote_track;
};

// Receive-path tuning for an interactive screen (the stack's jitter buffer would otherwise hold
// packets for 200 ms).
inline constexpr std::chrono::milliseconds kJitterLatency{100};

class PeerConnection {
public:
    // Builds and starts the connection (the pipeline is playing when this returns). Fails with the
    // stack's or the configuration's error text. Use build_peer_connection rather than this.
    static base::Result<std::shared_ptr<PeerConnection>> create(const PeerSettings& settings, PeerEvents events);

    explicit PeerConnection(std::shared_ptr<detail::PeerCore> core);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Host: the outgoing H.264 track (send-only, NACK on, kH264PayloadType), id "tavrune-video",
    // stream "tavrune-stream" unless given otherwise. Before the offer is set.
    base::Result<LocalVideoTrack> add_video_track(std::string track_id = "tavrune-video",
                                                  std::string stream_id = "tavrune-stream");

    // Viewer: a receive-only H.264 video transceiver (NACK on, no send encodings). Before the offer.
    base::Status add_recvonly_video_transceiver();

    // Viewer: a data channel with default options (ordered, reliable). Before the offer.
    base::Result<DataChannel> create_data_channel(std::string label);

    boost::asio::awaitable<base::Result<SessionDescription>> create_offer();
    boost::asio::awaitable<base::Result<SessionDescription>> create_answer();
    boost::asio::awaitable<base::Status> set_local_description(SessionDescription desc);
    // Also remembers the description's sha-256 fingerprints for the DTLS certificate check.
    boost::asio::awaitable<base::Status> set_remote_description(SessionDescription desc);
    // The local description with every candidate gathered so far; nothing before one is set.
    std::optional<SessionDescription> local_description() const;

    boost::asio::awaitable<base::Result<std::vector<StatsEntry>>> stats();
    // Selected ICE pair from the statistics; nothing when no pair is selected yet.
    boost::asio::awaitable<std::optional<SelectedPair>> selected_pair();

    // Stops the connection (never from a stack callback). Idempotent. Data channels end with
    // Close, remote tracks end, and the state Closed (6) is reported.
    boost::asio::awaitable<void> close();
    void close_blocking();

    PeerState state() const;
    bool peer_verified() const;

    // The stack's element (GstElement* of webrtcbin) for diagnostics and tests.
    void* native_element() const;

private:
    std::shared_ptr<detail::PeerCore> core_;
};

}  // namespace core::net
