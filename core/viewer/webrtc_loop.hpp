#pragma once
// The running phase of a viewer session on WebRTC: input, extras, pings, key-frame requests and
// statistics on the data channel "input", and the watch over the connection.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/async/channel.hpp"
#include "core/net/peer_connection.hpp"
#include "core/net/signal_client.hpp"
#include "core/record/video_shared.hpp"
#include "core/viewer/viewer_config.hpp"
#include "core/viewer/viewer_wait.hpp"

namespace core::viewer {

// File data waits while the data channel holds this much or more for sending.
inline constexpr std::uint64_t kMaxBufferedBytes = 1'048'576;

// What the loop uses of the peer connection and its data channel (a seam so the loop can be driven
// without a media stack).
class SessionPeer {
public:
    virtual ~SessionPeer() = default;
    // Open, Message..., Close; the end of the stream counts as Close.
    virtual core::async::Receiver<core::net::DataChannelEvent>& channel_events() = 0;
    // Bytes waiting to be sent; 0 when it cannot be read.
    virtual std::uint64_t buffered_amount() = 0;
    virtual boost::asio::awaitable<base::Status> send_text(std::string text) = 0;
    // Closes the peer connection (awaited).
    virtual boost::asio::awaitable<void> close() = 0;
};

std::unique_ptr<SessionPeer> make_session_peer(std::shared_ptr<core::net::PeerConnection> pc,
                                               core::net::DataChannel channel);

// Connected, but nothing was decoded in time: the session goes to the relay.
struct NoVideo {
    friend bool operator==(const NoVideo&, const NoVideo&) = default;
};
using WebRtcOutcome = std::variant<ViewerEnd, NoVideo>;

// The no-video check of a stats tick: nothing decoded and strictly more than `limit` since the start.
bool no_video_due(std::uint64_t frames_decoded, std::chrono::steady_clock::duration since_start,
                  std::chrono::steady_clock::duration limit);

boost::asio::awaitable<WebRtcOutcome> webrtc_session_loop(
    SessionPeer& peer, core::async::Receiver<core::net::PeerState>& state_changes, core::net::SignalConnection& signal,
    const std::string& session_id, const ViewerConfig& config, const ViewerEventSender& events,
    ViewerCommandReceiver& commands, core::record::VideoShared& video, const ViewerOptions& options);

}  // namespace core::viewer
