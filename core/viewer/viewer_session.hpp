#pragma once
// One viewer session: the technician's side of a connection to one host. Registers with the
// signalling server, pairs by SPAKE2 and key confirmation, waits for the host user's approval,
// negotiates WebRTC with MAC-bound SDP and then runs the WebRTC loop, or the relay when WebRTC does
// not connect or brings no video.
//
//   auto [events, event_rx] = core::async::make_ui_channel<ViewerEvent>(repaint);
//   auto [cmd_tx, cmd_rx] = core::async::make_channel<ViewerCommand>();
//   auto slot = core::make_frame_slot();
//   co_spawn(runtime, run_viewer(config, events, std::move(cmd_rx), slot), detached);
//
// The first event is Connecting, the last Ended; dropping every command sender ends the session
// like Disconnect.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/frame_slot.hpp"
#include "core/net/peer_connection.hpp"
#include "core/record/video_shared.hpp"
#include "core/viewer/viewer_config.hpp"
#include "core/viewer/viewer_events.hpp"
#include "core/viewer/viewer_wait.hpp"

namespace core::viewer {

boost::asio::awaitable<void> run_viewer(ViewerConfig config, ViewerEventSender events, ViewerCommandReceiver commands,
                                        core::FrameSlot slot, ViewerOptions options = {});

// The whole connection; its end, or the failure that ended it.
boost::asio::awaitable<ViewerResult<ViewerEnd>> viewer_session(const ViewerConfig& config,
                                                               const ViewerEventSender& events,
                                                               ViewerCommandReceiver& commands, core::FrameSlot slot,
                                                               std::shared_ptr<core::record::VideoShared> video,
                                                               const ViewerOptions& options);

// The technician's credentials for connect_request; at most one of the two is set.
struct ConnectCredentials {
    std::optional<std::string> token;        // the account access token
    std::optional<std::string> entitlement;  // the short-lived token of an external account service
    friend bool operator==(const ConnectCredentials&, const ConnectCredentials&) = default;
};

// No failure on this road ends a session: the request then goes without credentials.
boost::asio::awaitable<ConnectCredentials> account_credentials(std::shared_ptr<core::account::AccountClient> account);

}  // namespace core::viewer
