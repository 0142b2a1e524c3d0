#include "core/host/media_seam.hpp"

namespace core::host {

namespace {

// Stands in until the WebRTC media session is linked here: ends the session at once with a bye
// without reason, so the viewer does not wait for an offer answer that never comes.
boost::asio::awaitable<MediaSessionResult> no_media_session(MediaSessionArgs args) {
    const core::net::ClientMsg bye = core::net::client::Bye{args.session_id, std::nullopt};
    auto sent = co_await core::net::send_client_msg(args.sink, bye);
    if (!sent) co_return std::unexpected(MediaSessionError{sent.error()});
    co_return std::unexpected(MediaSessionError{base::Error("media session not available")});
}

}  // namespace

MediaSession default_media_session() { return no_media_session; }

}  // namespace core::host
