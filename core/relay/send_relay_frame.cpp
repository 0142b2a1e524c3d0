/*
 * Seals one payload with the session's relay cipher and sends the result, with its sequence
 * number, as a client message.
 */
#include "core/relay/send_relay_frame.hpp"

namespace core::relay {

boost::asio::awaitable<core::net::SignalResult<void>> send_relay_frame(const core::net::SignalSink& sink,
                                                                       proto::relay::RelayCipher& cipher,
                                                                       std::string session_id,
                                                                       proto::relay::RelayFrameKind kind,
                                                                       std::span<const std::uint8_t> payload) {
    // Runs when the coroutine is first awaited, not at the call, so the cipher and the bytes
    // behind `payload` must live until then.
    auto sealed = proto::relay::seal_relay_frame(cipher, kind, payload);
    core::net::client::RelayData msg{std::move(session_id), sealed.seq, std::move(sealed.data)};
    co_return co_await core::net::send_client_msg(sink, core::net::ClientMsg{std::move(msg)});
}

}  // namespace core::relay
