#pragma once
// The signalling connection: a registered WebSocket to the signalling server, split into a sending
// half (`SignalSink`) and a receiving half (`SignalStream`).
//
// One reader coroutine per connection reads every frame, decodes it, keeps ICE servers in
// `ice_creds_slot` and queues the rest (server errors and undecodable texts as error items) for
// `recv_server_msg`. A WebSocket read is thus never cancelled: waiting in `recv_server_msg` (or
// `signal_ready`) may be abandoned at any point without losing a message.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/net/session_failure.hpp"
#include "core/net/signal_error.hpp"
#include "core/net/signal_msg.hpp"
#include "proto/relay/device_key.hpp"

namespace core::net {

// Prefix of the signed registration message (context ‖ 32-byte nonce). Domain separation only, so a
// registration signature cannot be mistaken for any other signature of the device key; not a
// secret. The signalling server uses the same bytes.
inline constexpr std::string_view kRegisterContext = "tavrune-register-v1";
static_assert(kRegisterContext.size() == 19);

// Resolve, TCP connect, TLS and WebSocket upgrade together must finish within this time.
inline constexpr std::chrono::milliseconds kSignalHandshakeTimeout{8000};

template <class T>
using SignalResult = std::expected<T, SignalError>;

namespace detail {
class SignalLink;
}

// Sending half. Copies share the connection; sends from several tasks are written one at a time.
class SignalSink {
public:
    SignalSink() = default;
    explicit SignalSink(std::shared_ptr<detail::SignalLink> link) : link_(std::move(link)) {}
    const std::shared_ptr<detail::SignalLink>& link() const { return link_; }

private:
    std::shared_ptr<detail::SignalLink> link_;
};

// Receiving half.
class SignalStream {
public:
    SignalStream() = default;
    explicit SignalStream(std::shared_ptr<detail::SignalLink> link) : link_(std::move(link)) {}
    const std::shared_ptr<detail::SignalLink>& link() const { return link_; }

private:
    std::shared_ptr<detail::SignalLink> link_;
};

// The connection closes once both halves (and their copies) are gone. Drop it before the
// io_context it was made on.
struct SignalConnection {
    SignalSink sink;
    SignalStream stream;
    std::string device_id;  // as the server sent it in Registered
};

// The server address with every trailing "/" removed, followed by "/ws".
std::string signal_ws_url(std::string_view server);

// Opens the WebSocket ("wss" over TLS, "ws" plain), answers the challenge and registers. A
// failure keeps the signalling error when it was one, so callers can react to server codes.
// `handshake_timeout` is for tests; the program uses the default.
boost::asio::awaitable<std::expected<SignalConnection, SessionFailure>> connect_signal(
    std::string server, const proto::relay::DeviceKey& key,
    std::chrono::steady_clock::duration handshake_timeout = kSignalHandshakeTimeout);

// Writes one message as one text frame; completes once it is written. Errors: Closed.
boost::asio::awaitable<SignalResult<void>> send_client_msg(const SignalSink& sink, const ClientMsg& msg);

// The next message (never IceServers); server Error messages and undecodable texts come as
// Server / Protocol errors and the connection stays usable; Closed once the connection is gone.
boost::asio::awaitable<SignalResult<ServerMsg>> recv_server_msg(SignalStream& stream);

// Without waiting: the next item if one is queued (Closed counts once the connection is gone).
std::optional<SignalResult<ServerMsg>> try_recv_server_msg(SignalStream& stream);

// Completes once try_recv_server_msg would give something. Safe to cancel; takes nothing.
boost::asio::awaitable<void> signal_ready(SignalStream& stream);

// The newest ICE servers from the signalling server, process-wide.
class IceCredsSlot {
public:
    std::optional<IceCreds> get() const {
        std::lock_guard lock(m_);
        return value_;
    }
    void set(IceCreds creds) {
        std::lock_guard lock(m_);
        value_ = std::move(creds);
    }

private:
    mutable std::mutex m_;
    std::optional<IceCreds> value_;
};

IceCredsSlot& ice_creds_slot();

}  // namespace core::net
