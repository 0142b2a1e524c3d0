#pragma once
// The helpers every step of a viewer session uses: how a failure becomes the session's end, the
// wait for signalling messages, the event post and the bye.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/net/session_failure.hpp"
#include "core/net/signal_client.hpp"
#include "core/net/webrtc_peer.hpp"
#include "core/viewer/viewer_events.hpp"

namespace core::viewer {

// A step's value, or the failure that ends the session.
template <class T>
using ViewerResult = std::expected<T, core::net::SessionFailure>;

inline std::unexpected<core::net::SessionFailure> viewer_fail(std::string text) {
    return std::unexpected(core::net::SessionFailure{base::Error(std::move(text))});
}
inline std::unexpected<core::net::SessionFailure> viewer_fail(core::net::SignalError e) {
    return std::unexpected(core::net::SessionFailure{std::move(e)});
}
inline std::unexpected<core::net::SessionFailure> viewer_fail(base::Error e) {
    return std::unexpected(core::net::SessionFailure{std::move(e)});
}

// A server Error message becomes ServerError(code); anything else Failed(outermost message).
ViewerEnd end_text(const core::net::SessionFailure& error);

// What the GUI shows for an end (Turkish); empty for EndedHere.
std::string viewer_end_message(const ViewerEnd& end);

// How a relay session ends when the video units the host sent gave no picture (a host that sends
// none keeps its session without one).
inline constexpr const char* kNoVideoDecoded = "no video decoded";

// The session's video path failed: its decoder stopped or could not start, or nothing decoded on
// the relay. A new session to the same host meets the same stream.
bool video_path_failed(const ViewerEnd& end);

namespace wait {
struct Message {
    core::net::ServerMsg msg;
};
struct Cancelled {};
struct TimedOut {};
struct SignalFailed {
    core::net::SignalError error;
};
}  // namespace wait
using WaitOutcome = std::variant<wait::Message, wait::Cancelled, wait::TimedOut, wait::SignalFailed>;

// Races the signalling stream, the command channel and a timer of `limit` (random order when
// several are ready). Disconnect or a closed channel gives Cancelled; any other command is
// discarded and the wait begins again with the full limit.
boost::asio::awaitable<WaitOutcome> wait_signal(core::net::SignalStream& stream, ViewerCommandReceiver& commands,
                                                std::chrono::steady_clock::duration limit);

// How the wait for WebRTC after the answer ended.
enum class Connecting { connected, relay, ended_here };

// After the answer: connected; the relay on failed, closed, the end of the state reports, after
// `limit`, or at once with TAVRUNE_FORCE_WS_FALLBACK set (read on every pass); ended here on
// Disconnect or a closed command channel. Other states and commands are discarded (input typed
// before the connection exists is lost).
boost::asio::awaitable<Connecting> await_connection(core::async::Receiver<core::net::PeerState>& states,
                                                    ViewerCommandReceiver& commands,
                                                    std::chrono::steady_clock::duration limit);

// Posts the event (followed by a repaint).
void send_viewer_event(const ViewerEventSender& events, ViewerEvent event);

// ClientMsg bye{session_id, reason}; a failed send is ignored.
boost::asio::awaitable<void> send_viewer_bye(const core::net::SignalSink& sink, std::string session_id,
                                             std::optional<core::net::DenyReason> reason);

}  // namespace core::viewer
