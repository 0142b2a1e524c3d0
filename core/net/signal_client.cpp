// Signalling connection: WebSocket (plain or TLS), registration, and the per-connection reader.
#include "core/net/signal_client.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/base64.hpp"
#include "core/async/async_mutex.hpp"
#include "core/async/channel.hpp"
#include "core/tls/client_tls.hpp"

namespace core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Executor = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
using Item = SignalResult<ServerMsg>;

namespace {

// A text quoted as the signalling errors show it ("Protocol(\"...\")"): quotes, backslashes,
// tabs and line breaks escaped, the rest kept as it is.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The parts of a ws or wss address. `host` and `port` feed the name lookup and `host` also the TLS
// setup; `host_header` and `target` go into the HTTP upgrade. `host_header` keeps the authority as
// written, with brackets and an explicit port.
struct WsAddress {
    bool tls = false;
    std::string host;     // without brackets
    std::string port;
    std::string host_header;
    std::string target;   // path and query, at least "/"
};

// Cuts off the scheme, then splits the rest into authority and target, then the authority into
// host and port. With scheme wss, "box:8443/ws?x=1#y" gives host "box", port "8443", host_header
// "box:8443" and target "/ws?x=1".
base::Result<WsAddress> parse_ws_address(std::string_view url) {
    WsAddress a;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return base::fail("URL error: relative URL without a base");
    const auto scheme = url.substr(0, scheme_end);
    if (scheme == "wss") {
        a.tls = true;
    } else if (scheme != "ws") {
        return base::fail("URL error: URL scheme not supported");
    }
    auto rest = url.substr(scheme_end + 3);
    const auto auth_end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, auth_end);
    a.target = auth_end == std::string_view::npos ? "/" : std::string(rest.substr(auth_end));
    // A fragment is not part of an HTTP request, so it is cut. That can leave the target empty
    // ("#y"), and a query may follow the authority directly ("?x=1"); the next line turns these
    // into "/" and "/?x=1".
    if (const auto hash = a.target.find('#'); hash != std::string::npos) a.target.resize(hash);
    if (a.target.empty() || a.target.front() != '/') a.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return base::fail("URL error: credentials are not supported");
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so with brackets the port is looked for only after the
    // closing one.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return base::fail("URL error: invalid IPv6 address");
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty()) {
            if (port.front() != ':') return base::fail("URL error: invalid port number");
            port.remove_prefix(1);
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return base::fail("URL error: empty host");
    for (char c : port) {
        if (c < '0' || c > '9') return base::fail("URL error: invalid port number");
    }
    // The length is tested first, so stoul sees at most five digits and cannot overflow; 65536
    // still fails the comparison. An empty port passes and gets the scheme's default below.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
        return base::fail("URL error: invalid port number");
    }
    a.host = std::string(host);
    a.port = port.empty() ? (a.tls ? "443" : "80") : std::string(port);
    a.host_header = std::string(authority);
    return a;
}

}  // namespace

namespace detail {

// One connection: the WebSocket on its strand, the write lock and the queue the reader fills.
class SignalLink : public std::enable_shared_from_this<SignalLink> {
public:
    // The connection's state, shared by the link, the reader and pending operations, so it lasts
    // until the last of them ends. Reads, writes and closing run on `strand`; `write_lock` is
    // needed as well because a write suspends, which lets other work on the strand run in between.
    struct Socket {
        Executor strand;
        // Must stay declared before `ws`: members are destroyed in reverse order, and the TLS
        // stream refers to this context.
        std::unique_ptr<asio::ssl::context> tls_context;  // outlives the TLS stream
        // Starts as a null PlainWs and is filled by open_socket once the lookup has succeeded,
        // which is why close() tests for null.
        std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
        core::async::AsyncMutex write_lock;
        explicit Socket(Executor s) : strand(std::move(s)) {}

        // Closes the TCP socket directly, without a WebSocket or TLS goodbye, so pending
        // operations end with an error. It must run on the strand; calling it again does no harm,
        // as the error is ignored.
        void close() {
            std::visit([](auto& w) {
                if (!w) return;
                boost::system::error_code ignored;
                beast::get_lowest_layer(*w).socket().close(ignored);
            }, ws);
        }
    };

    SignalLink(std::shared_ptr<Socket> socket, core::async::Receiver<Item> rx)
        : socket_(std::move(socket)), rx_(std::move(rx)) {}

    // Both halves gone: close the socket on its strand, which ends the reader.
    ~SignalLink() {
        // The copy keeps the socket alive until the posted close has run; by then this object is
        // gone.
        auto s = socket_;
        asio::post(s->strand, [s] { s->close(); });
    }

    const std::shared_ptr<Socket>& socket() const { return socket_; }
    core::async::Receiver<Item>& rx() { return rx_; }

private:
    std::shared_ptr<Socket> socket_;
    core::async::Receiver<Item> rx_;
};

}  // namespace detail

namespace {

using Socket = detail::SignalLink::Socket;

// A server Error message is turned into an error value here, so receivers meet it the same way as
// text that cannot be decoded. Neither ends the reader: the item is queued and reading goes on.
Item decode_frame(std::string_view text) {
    auto msg = decode_server_msg(text);
    if (!msg) return std::unexpected(SignalError::protocol(msg.error().to_string()));
    if (auto* err = std::get_if<server::Error>(&*msg)) {
        return std::unexpected(SignalError::server(err->code, std::move(err->message)));
    }
    return std::move(*msg);
}

// Reads until the connection ends; the channel closes with the last sender, which is Closed.
template <class Ws>
asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, Ws& ws, core::async::Sender<Item> tx) {
    for (;;) {
        // A new buffer for each message, because async_read appends to what the buffer already
        // holds.
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!ws.got_text()) continue;  // binary frames carry nothing for us
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto item = decode_frame(text);
        if (item) {
            // ICE servers go to the process-wide slot and not into the channel, so code waiting
            // for the next server message does not see this one.
            if (auto* ice = std::get_if<server::IceServers>(&*item)) {
                ice_creds_slot().set(IceCreds{std::move(ice->urls), std::move(ice->username),
                                              std::move(ice->credential), ice->ttl});
                continue;
            }
        }
        // With no receiver left, the reader stops instead of queueing further; the close below
        // then ends the connection.
        if (!tx.receiver_alive()) break;
        tx.send(std::move(item));
    }
    socket->close();
}

// Holding `socket` by value keeps `ws`, a reference into it, valid while the coroutine is
// suspended. The same holds for read_frames.
template <class Ws>
asio::awaitable<bool> write_text(std::shared_ptr<Socket> socket, Ws& ws, std::string text) {
    // Held until the write has completed: a WebSocket stream allows one write at a time, so a
    // second sender waits here.
    auto guard = co_await socket->write_lock.lock();
    boost::system::error_code ec;
    ws.text(true);
    // asio::buffer only refers to `text`, which is why the coroutine owns the string.
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

template <class Ws>
asio::awaitable<boost::system::error_code> upgrade(Ws& ws, const WsAddress& addr) {
    boost::system::error_code ec;
    websocket::response_type reply;  // discarded
    co_await ws.async_handshake(reply, addr.host_header, addr.target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// State shared by the opening steps and the deadline; touched only on the socket's strand.
struct Opening {
    // Kept here and not inside open_socket so that the deadline can cancel a running lookup from
    // outside.
    tcp::resolver resolver;
    bool stopped = false;  // the deadline fired: every step gives up
    explicit Opening(Executor ex) : resolver(std::move(ex)) {}
};

// The flag comes first because the deadline closes the socket, and the steps then fail with a
// cancellation error that would hide the real reason. It also covers a step that succeeded
// although the deadline had fired, where `ec` holds no error.
base::Status step_failed(const Opening& o, boost::system::error_code ec) {
    if (o.stopped) return base::fail("connection timed out");
    return base::fail(ec.message());
}

// Relay frames and input are small writes that must leave at once: with Nagle's algorithm a write
// waits for the peer's delayed acknowledgement (tens of ms). Best effort; a refusal changes nothing.
void send_without_delay(tcp::socket& s) {
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
}

// Resolve, connect, TLS, upgrade; runs on the socket's strand.
asio::awaitable<base::Status> open_socket(std::shared_ptr<Socket> socket, std::shared_ptr<Opening> o, WsAddress addr) {
    boost::system::error_code ec;
    auto endpoints = co_await o->resolver.async_resolve(addr.host, addr.port, asio::redirect_error(asio::use_awaitable, ec));
    // The deadline can run on the strand while a step is suspended, so the flag is tested after
    // each step along with the error. Without it, a lookup that returned late would go on to open
    // a connection nobody waits for.
    if (ec || o->stopped) co_return step_failed(*o, ec);

    if (addr.tls) {
        socket->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        // The context must be configured before the stream is made, since a TLS session takes over
        // its context's settings at creation. The settings that need the host name follow on the
        // session itself, before the handshake.
        if (auto st = core::tls::configure_client_tls(socket->tls_context->native_handle()); !st) co_return st;
        auto ws = std::make_unique<TlsWs>(asio::any_io_executor(socket->strand), *socket->tls_context);
        if (auto st = core::tls::configure_client_ssl(ws->next_layer().native_handle(), addr.host); !st) co_return st;
        // The stream is stored in the socket before connecting so that the deadline's close() can
        // reach it. `ref` stays valid, because moving the unique_ptr does not move the stream.
        auto& ref = *ws;
        socket->ws = std::move(ws);
        co_await beast::get_lowest_layer(ref).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || o->stopped) co_return step_failed(*o, ec);
        // The option needs an open socket, so it is set after connecting and before the first
        // handshake bytes.
        send_without_delay(beast::get_lowest_layer(ref).socket());
        co_await ref.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec || o->stopped) co_return step_failed(*o, ec);
        ec = co_await upgrade(ref, addr);
        if (ec || o->stopped) co_return step_failed(*o, ec);
        co_return base::ok();
    }
    // The plain path keeps the same order without TLS: store the stream, connect, set the option,
    // upgrade.
    auto ws = std::make_unique<PlainWs>(asio::any_io_executor(socket->strand));
    auto& ref = *ws;
    socket->ws = std::move(ws);
    co_await beast::get_lowest_layer(ref).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || o->stopped) co_return step_failed(*o, ec);
    send_without_delay(beast::get_lowest_layer(ref).socket());
    ec = co_await upgrade(ref, addr);
    if (ec || o->stopped) co_return step_failed(*o, ec);
    co_return base::ok();
}

// The opening steps raced with the deadline. The deadline answers on its own, so a step that does
// not return when cancelled (a name lookup runs to its end) cannot hold the caller beyond it; the
// abandoned steps finish in the background and drop their socket.
asio::awaitable<base::Status> open_within(std::shared_ptr<Socket> socket, WsAddress addr,
                                          std::chrono::steady_clock::duration timeout) {
    // The deadline and the opening steps each hold a sender on this channel, and the first status
    // to arrive is the answer.
    auto [tx, rx] = core::async::make_channel<base::Status>();
    auto opening = std::make_shared<Opening>(socket->strand);
    auto deadline = std::make_shared<asio::steady_timer>(socket->strand, timeout);
    // Cancelling a timer cannot recall a handler that is already queued. This flag makes such a
    // late handler return without closing a socket that has just opened. Both handlers run on the
    // strand, so a plain bool is enough.
    auto finished = std::make_shared<bool>(false);
    deadline->async_wait(asio::bind_executor(socket->strand, [socket, opening, finished, tx](boost::system::error_code ec) {
        if (ec || *finished) return;
        // Cancelling the resolver and closing the socket make the pending step give up, but the
        // answer is sent without waiting for it.
        opening->stopped = true;
        opening->resolver.cancel();
        socket->close();
        tx.send(base::fail("connection timed out"));
    }));
    asio::co_spawn(socket->strand, open_socket(socket, opening, std::move(addr)),
                   asio::bind_executor(socket->strand, [deadline, finished, tx](std::exception_ptr, base::Status st) {
                       *finished = true;
                       deadline->cancel();
                       // After a timeout this is a second message that nobody takes: with a
                       // deadline of 10 s and a lookup that returns after 15 s, the caller already
                       // had its answer at 10 s.
                       tx.send(std::move(st));
                   }));
    // Leaves senders only in the two handlers. If both went away without sending, recv would end
    // empty and the fallback text would apply; with this sender still held it would wait forever.
    tx.reset();
    auto first = co_await rx.recv();
    co_return first ? std::move(*first) : base::fail("connection timed out");
}

// Awaits a coroutine on the socket's strand without letting the caller's cancellation reach it:
// a half-written frame or handshake would leave the connection unusable.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<Socket>& socket, asio::awaitable<T> op) {
    // The empty slot takes the place of the caller's, so a cancelled caller still waits here until
    // `op` has finished.
    co_return co_await asio::co_spawn(socket->strand, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Needs a stream that open_socket has stored, as the pointer is dereferenced unchecked. The
// detached reader owns the socket but not the SignalLink, so it does not keep the link alive, and
// dropping the link can close the socket and end the reader.
void start_reader(const std::shared_ptr<Socket>& socket, core::async::Sender<Item> tx) {
    std::visit([&](auto& w) {
        asio::co_spawn(socket->strand, read_frames(socket, *w, std::move(tx)), asio::detached);
    }, socket->ws);
}

}  // namespace

std::string SignalError::display_text() const {
    return std::visit([](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Closed>) {
            return "signal closed";
        } else if constexpr (std::is_same_v<E, Protocol>) {
            return fmt::format("protocol error: {}", e.text);
        } else {
            return fmt::format("server error {}: {}", display_name(e.code), e.message);
        }
    }, kind);
}

// Unlike display_text, this names the kind and quotes the text, so a message with a line break
// stays on one line: a, line break, b gives Protocol("a\nb").
std::string SignalError::debug_text() const {
    return std::visit([](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Closed>) {
            return "Closed";
        } else if constexpr (std::is_same_v<E, Protocol>) {
            return fmt::format("Protocol({})", debug_quoted(e.text));
        } else {
            return fmt::format("Server({}, {})", display_name(e.code), debug_quoted(e.message));
        }
    }, kind);
}

// One slot for the whole process, created on first use, which the language makes safe for
// concurrent callers. The registration reply and later ICE messages both write to it.
IceCredsSlot& ice_creds_slot() {
    static IceCredsSlot slot;
    return slot;
}

// Trailing slashes are removed first, so a server given with or without them leads to the same
// path, with a single slash before "ws".
std::string signal_ws_url(std::string_view server) {
    while (server.ends_with('/')) server.remove_suffix(1);
    return std::string(server) + "/ws";
}

// `sink` and `msg` are references, so both must live until the returned coroutine has been
// awaited.
asio::awaitable<SignalResult<void>> send_client_msg(const SignalSink& sink, const ClientMsg& msg) {
    if (!sink.link()) co_return std::unexpected(SignalError::closed());
    std::string text = encode_client_msg(msg);
    // An own reference keeps the socket alive during the write even if the link is released
    // meanwhile.
    auto socket = sink.link()->socket();
    const bool written = co_await std::visit([&](auto& w) {
        return on_strand(socket, write_text(socket, *w, std::move(text)));
    }, socket->ws);
    // A failed write counts as Closed whatever its cause, the same value the receiving functions
    // give after the end, so callers have one case to handle.
    if (!written) co_return std::unexpected(SignalError::closed());
    co_return SignalResult<void>{};
}

// Has three outcomes: an item (a message or an error), Closed once the connection has ended, and
// nullopt when nothing has arrived yet.
std::optional<SignalResult<ServerMsg>> try_recv_server_msg(SignalStream& stream) {
    if (!stream.link()) return Item(std::unexpected(SignalError::closed()));
    auto& rx = stream.link()->rx();
    // The queue is read before the closed test, so messages that came in ahead of the end are
    // still handed out.
    if (auto item = rx.try_recv()) return std::move(*item);
    if (rx.closed()) return Item(std::unexpected(SignalError::closed()));
    return std::nullopt;
}

// Takes no message. Without a link it returns at once, and a following try_recv_server_msg then
// reports Closed.
asio::awaitable<void> signal_ready(SignalStream& stream) {
    if (!stream.link()) co_return;
    co_await stream.link()->rx().wait_ready();
}

asio::awaitable<SignalResult<ServerMsg>> recv_server_msg(SignalStream& stream) {
    if (!stream.link()) co_return std::unexpected(SignalError::closed());
    auto item = co_await stream.link()->rx().recv();
    // An empty result means the channel has ended, which happens when the reader has finished and
    // its sender is gone.
    if (!item) co_return std::unexpected(SignalError::closed());
    co_return std::move(*item);
}

// Opens the socket, starts the reader, then answers the server's challenge with a signature and
// waits for the registration. `handshake_timeout` bounds the opening up to the WebSocket upgrade,
// not the two replies awaited afterwards. `key` is used after several suspensions, so it must
// outlive the call.
asio::awaitable<std::expected<SignalConnection, SessionFailure>> connect_signal(
    std::string server, const proto::relay::DeviceKey& key, std::chrono::steady_clock::duration handshake_timeout) {
    using Failed = std::unexpected<SessionFailure>;
    const auto signal_failed = [](SignalError e) { return Failed(SessionFailure{std::move(e)}); };

    auto addr = parse_ws_address(signal_ws_url(server));
    if (!addr) co_return Failed(SessionFailure{addr.error()});

    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<Socket>(asio::make_strand(ex));
    auto opened = co_await open_within(socket, *addr, handshake_timeout);
    if (!opened) {
        // After a timeout the opening steps may still be running on the strand, so the close is
        // posted there and not called from here.
        asio::post(socket->strand, [socket] { socket->close(); });
        co_return Failed(SessionFailure{opened.error()});
    }

    auto [tx, rx] = core::async::make_channel<Item>();
    start_reader(socket, std::move(tx));
    auto link = std::make_shared<detail::SignalLink>(socket, std::move(rx));
    SignalConnection conn{SignalSink(link), SignalStream(link), {}};
    // From here on only the two halves in `conn` hold the link, so each early return below drops
    // it and closes the socket through ~SignalLink.
    link.reset();

    auto first = co_await recv_server_msg(conn.stream);
    // A server Error arrives here as an error already, thanks to decode_frame; the test after this
    // one catches valid messages of another kind.
    if (!first) co_return signal_failed(std::move(first.error()));
    const auto* challenge = std::get_if<server::Challenge>(&*first);
    if (!challenge) co_return Failed(SessionFailure{base::Error("expected challenge")});

    const auto nonce = base::b64_decode_unpadded(challenge->nonce);
    // The size must be exactly 32, because the array below has room for the context and 32 bytes,
    // and a longer nonce would be copied past its end.
    if (!nonce || nonce->size() != 32) co_return Failed(SessionFailure{base::Error("sign failed")});
    std::array<std::uint8_t, kRegisterContext.size() + 32> message{};
    // The signature covers the context bytes followed by the nonce: the fixed prefix ties it to
    // registration, the nonce to this challenge.
    std::copy(kRegisterContext.begin(), kRegisterContext.end(), message.begin());
    std::copy(nonce->begin(), nonce->end(), message.begin() + kRegisterContext.size());
    const auto sig = key.sign(message);

    client::Register reg{1, key.public_key_b64(), base::b64_encode_unpadded(sig)};
    if (auto sent = co_await send_client_msg(conn.sink, ClientMsg{std::move(reg)}); !sent) {
        co_return signal_failed(std::move(sent.error()));
    }

    auto second = co_await recv_server_msg(conn.stream);
    if (!second) co_return signal_failed(std::move(second.error()));
    auto* registered = std::get_if<server::Registered>(&*second);
    if (!registered) co_return Failed(SessionFailure{base::Error("expected registered")});
    // The reply may bring ICE credentials along; without them the slot is left as it was.
    if (registered->ice) ice_creds_slot().set(std::move(*registered->ice));
    conn.device_id = std::move(registered->device_id);
    co_return conn;
}

}  // namespace core::net
