#pragma once
// The host side of one session after pairing, over WebRTC: builds the peer connection with the
// local video track, answers the viewer's MAC-bound offer (all candidates inside the answer),
// streams the screen once connected with the data-channel loop beside it, and follows the viewer
// to the relay when its Hello arrives. Runs inside the host main task, awaited.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/host/media_seam.hpp"
#include "core/host/media_session.hpp"
#include "core/net/webrtc_peer.hpp"

namespace core::host {

// Every sample lasts this long on the RTP clock, whatever the frame rate.
inline constexpr std::chrono::milliseconds kSampleDuration{33};

boost::asio::awaitable<MediaSessionResult> host_webrtc_session(MediaSessionArgs args, MediaOptions options);

}  // namespace core::host
