/*
 * Wraps the WebRTC session and its options into the callable the host task runs.
 */
#include "core/host/media_session.hpp"

#include "core/host/webrtc_session.hpp"

namespace core::host {

MediaSession host_media_session(MediaOptions options) {
    return [options = std::move(options)](MediaSessionArgs args) { return host_webrtc_session(std::move(args), options); };
}

}  // namespace core::host
