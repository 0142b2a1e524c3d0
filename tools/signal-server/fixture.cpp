// The local signalling server: one io_context on its own thread; all server state lives on it.
#include "tools/signal-server/fixture.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sodium.h>

#include "base/base64.hpp"
#include "core/json/strict_json.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"
#include "tools/signal-server/server_wire.hpp"

namespace tools::signal_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;
using namespace core::net;

namespace {

// How long the accept loop rests when file descriptors have run out.
constexpr std::chrono::milliseconds kAcceptPause{100};

// One accepted socket, shared by the coroutines that serve it, the sessions and the queue, so it
// lives until the last of them lets go. Once the server runs, its fields are touched on the io
// thread. An empty device_id means that the peer has not registered yet.
struct Conn {
    std::uint64_t id = 0;
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    std::deque<std::string> outbox;
    // True while a write_loop owns the outbox. A WebSocket stream allows only one write at a time,
    // and this flag keeps a second loop from starting.
    bool writing = false;
    bool closed = false;
    base::Bytes nonce;
    std::string device_id;    // set once registered
    std::string pubkey_text;  // the registered key as it travelled

    // Closes the TCP socket under the WebSocket and TLS layers, without a closing handshake.
    // Pending reads and writes then end with an error, which is how the coroutines of this
    // connection learn that they must finish. A second call does no harm, because the error code
    // is ignored.
    void close_now() {
        closed = true;
        std::visit([](auto& w) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) {
                boost::system::error_code ec;
                beast::get_lowest_layer(*w).close(ec);
            }
        }, ws);
    }
};
using ConnPtr = std::shared_ptr<Conn>;

// Keeps the device ids beside the connections, so that session_of() can tell a stranger from
// another connection of a device that takes part. An ended session stays in the map, which lets
// late messages be dropped quietly instead of being answered as unknown.
struct Session {
    std::string id;
    ConnPtr viewer;
    ConnPtr host;
    std::string viewer_id;
    std::string host_id;
    bool ended = false;
};

// Holds the very connection that asked, because the claim must reach that one and not just any
// connection of the device.
struct QueuedRequest {
    SupportRequestInfo info;
    ConnPtr conn;
};

// Reports a failure as a return value instead of an exception. The text is only referred to during
// the write, so the caller has to keep it alive until this coroutine is done.
template <class Ws>
asio::awaitable<boost::system::error_code> write_frame(Ws& ws, const std::string& text) {
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace

// Holds the server's state and the coroutines working on it. An accepted socket passes through
// accept_loop and serve, its messages go through handle_text to a handle overload, and answers
// leave through send. Since one thread runs all of this, the maps need no lock; calls from other
// threads come in through on_io.
struct SignalServer::Impl {
    asio::io_context ioc;  // first: destroyed last, after everything bound to it
    Options options;
    std::optional<asio::ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    std::uint16_t port = 0;

    // State of the io thread.
    std::uint64_t next_conn = 1;
    std::uint64_t next_request = 1;
    // Filled after the WebSocket upgrade, so plain web requests do not appear here.
    std::map<std::uint64_t, ConnPtr> conns;
    // Entries outlive their connections: a key that registers again gets the same device id as
    // before.
    std::map<std::string, std::string> key_ids;  // pubkey text -> device id
    // device id -> its live connections, oldest first: every viewer session of a copy registers
    // with the same key, so one ID may have several at once.
    std::map<std::string, std::vector<ConnPtr>> online;
    std::map<std::string, Session> sessions;
    std::vector<QueuedRequest> queue;
    std::mt19937_64 rng{std::random_device{}()};

    // Guards only `seen`, which callers read directly from their own threads while the io thread
    // appends to it.
    mutable std::mutex seen_mutex;
    std::vector<SeenMsg> seen;

    explicit Impl(Options o) : options(std::move(o)) {}

    // Runs `fn` on the io thread and waits for its result.
    template <class Fn>
    auto on_io(Fn fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (!thread.joinable()) return fn();  // not running: nothing else touches the state
        // The task carries a result or an exception back to the caller. While the server runs,
        // this must not be called from the io thread: get() would block the one thread that can
        // run the task.
        std::packaged_task<R()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(ioc, [&task] { task(); });
        return result.get();
    }

    // ---- sending ----

    void send_text(const ConnPtr& c, std::string text) {
        if (c->closed) return;
        c->outbox.push_back(std::move(text));
        if (!c->writing) {
            // Set before the coroutine gets to run, so that further messages sent in the meantime
            // just join the outbox.
            c->writing = true;
            asio::co_spawn(ioc, write_loop(c), asio::detached);
        }
    }
    void send(const ConnPtr& c, const ServerMsg& m) { send_text(c, encode_server_msg(m)); }
    void send_error(const ConnPtr& c, ServerErrorCode code, std::string message) {
        send(c, server::Error{code, std::move(message)});
    }

    // Sends the outbox in order, one frame after another. The ConnPtr is taken by value to keep
    // the connection alive while the loop is suspended; messages added during a write are picked
    // up by the next turn.
    asio::awaitable<void> write_loop(ConnPtr c) {
        while (!c->outbox.empty() && !c->closed) {
            // Moved into a local because the write refers to this string across the suspension,
            // after the outbox entry is gone.
            const std::string text = std::move(c->outbox.front());
            c->outbox.pop_front();
            const auto ec = co_await std::visit([&](auto& w) -> asio::awaitable<boost::system::error_code> {
                if constexpr (std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) {
                    return [&]() -> asio::awaitable<boost::system::error_code> {
                        co_return asio::error::not_connected;
                    }();
                } else {
                    return write_frame(*w, text);
                }
            }, c->ws);
            // A failed write only ends this loop. Taking the connection out of the maps is left to
            // the reading side, through disconnected().
            if (ec) break;
        }
        // Nothing suspends between the last look at the outbox and this line, so on the single io
        // thread no message can slip in between and be left without a loop.
        c->writing = false;
    }

    // ---- connections ----

    // Closes `c` unless it has registered by the deadline.
    asio::awaitable<void> register_deadline(ConnPtr c) {
        // The timer starts at accept, before the TLS handshake and the HTTP request. It therefore
        // also ends a peer that stalls in either of them, and a web request that takes longer than
        // the deadline. The coroutine holds the connection object until the timer fires.
        asio::steady_timer timer(ioc, options.register_deadline);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!c->closed && c->device_id.empty()) c->close_now();
    }

    // Groups the accept errors that stem from exhausted resources, where the next attempt is
    // likely to fail just as fast until something is released.
    static bool out_of_descriptors(const boost::system::error_code& ec) {
        return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
               ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // A closed acceptor is the sign from shut_down() to end. Other errors concern a
                // single attempt, and the loop goes on.
                if (!acceptor->is_open()) co_return;
                // The waiting connection stays queued: retrying at once would only spin.
                if (out_of_descriptors(ec)) {
                    asio::steady_timer pause(ioc, kAcceptPause);
                    boost::system::error_code wait_ec;
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
                }
                continue;
            }
            // Relayed frames are forwarded as they come, not held back for acknowledgements.
            boost::system::error_code nd;
            // A failure here is ignored: the connection works without the option, only with more
            // delay.
            socket.set_option(tcp::no_delay(true), nd);
            auto c = std::make_shared<Conn>();
            c->id = next_conn++;
            asio::co_spawn(ioc, register_deadline(c), asio::detached);
            if (tls) {
                auto ws = std::make_unique<TlsWs>(std::move(socket), *tls);
                // Taken before the pointer moves into the connection. The stream itself stays
                // where it is on the heap, so the reference remains valid as long as the
                // coroutine's ConnPtr keeps the connection.
                auto& ref = *ws;
                c->ws = std::move(ws);
                asio::co_spawn(ioc, serve_tls(c, ref), asio::detached);
            } else {
                auto ws = std::make_unique<PlainWs>(std::move(socket));
                auto& ref = *ws;
                c->ws = std::move(ws);
                asio::co_spawn(ioc, serve(c, ref), asio::detached);
            }
        }
    }

    // Does the TLS handshake and then hands over to the same serve() that plain connections use. A
    // failed handshake closes the socket without any answer.
    asio::awaitable<void> serve_tls(ConnPtr c, TlsWs& ws) {
        boost::system::error_code ec;
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            c->close_now();
            co_return;
        }
        co_await serve(c, ws);
    }

    // Reads the first HTTP request itself to tell a web API call from a WebSocket upgrade on the
    // same port. A web call gets one reply and the connection ends. An upgrade leads to the
    // challenge and then to the message loop, which runs until the read fails or the connection is
    // marked closed.
    template <class Ws>
    asio::awaitable<void> serve(ConnPtr c, Ws& ws) {
        boost::system::error_code ec;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        co_await http::async_read(ws.next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            c->close_now();
            co_return;
        }
        if (req.target() != "/ws" || !websocket::is_upgrade(req)) {
            // One exchange per connection: the web API's clients open a fresh one for each request.
            http::response<http::string_body> res = web_reply(req);
            res.keep_alive(false);
            // Sets the length header from the body, so it has to come after web_reply() has filled
            // that body.
            res.prepare_payload();
            co_await http::async_write(ws.next_layer(), res, asio::redirect_error(asio::use_awaitable, ec));
            c->close_now();
            co_return;
        }
        // The upgrade request has already been read from the socket, so it is passed in; waiting
        // for another one would stall the handshake.
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            c->close_now();
            co_return;
        }
        conns[c->id] = c;
        // Fresh random bytes for each connection. The client signs them when it registers, so a
        // signature made for one connection does not fit another.
        c->nonce.resize(32);
        randombytes_buf(c->nonce.data(), c->nonce.size());
        send(c, server::Challenge{1, base::b64_encode_unpadded(c->nonce)});

        for (;;) {
            // A new buffer for each message, so its data holds exactly one message and nothing
            // left from the last.
            beast::flat_buffer frame;
            co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
            // close_now() may have run while this read was already completing, so a successful
            // read alone is not enough to go on.
            if (ec || c->closed) break;
            // Binary messages are ignored without an answer.
            if (!ws.got_text()) continue;
            const auto data = frame.cdata();
            handle_text(c, std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        disconnected(c);
    }

    // Removes a finished connection from everything that refers to it by role: the connection map,
    // the online list, its open sessions and the support queue. The other side of each open
    // session gets a Bye without a reason.
    void disconnected(const ConnPtr& c) {
        // Marked closed first, so that anything sent to this connection from here on is dropped by
        // send_text().
        c->close_now();
        conns.erase(c->id);
        if (!c->device_id.empty()) {
            auto it = online.find(c->device_id);
            if (it != online.end()) {
                std::erase(it->second, c);
                // Presence only asks whether the id has an entry, so an empty list left behind
                // would show the device as online.
                if (it->second.empty()) online.erase(it);
            }
        }
        for (auto& [id, s] : sessions) {
            if (s.ended || (s.viewer != c && s.host != c)) continue;
            // The session is marked, not erased: erasing inside this loop would invalidate its
            // iterator, and the entry is still needed to recognise late messages.
            s.ended = true;
            send(s.viewer == c ? s.host : s.viewer, server::Bye{id, std::nullopt});
        }
        std::erase_if(queue, [&](const QueuedRequest& q) { return q.conn == c; });
    }

    // ---- messages ----

    void record(const ConnPtr& c, std::string_view tag, std::string_view text) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(SeenMsg{c->device_id, std::string(tag), std::string(text)});
    }

    // Text that does not decode is answered with an error and not recorded. What does decode is
    // recorded before the registration check, so refused messages show up in `seen` too. Only then
    // does the message type choose the handle overload.
    void handle_text(const ConnPtr& c, std::string_view text) {
        auto msg = decode_client_msg(text);
        if (!msg) {
            send_error(c, ServerErrorCode::BadMessage, msg.error().to_string());
            return;
        }
        // A first Register has no device id yet, so it is recorded with an empty one.
        record(c, tag_of(*msg), text);
        if (c->device_id.empty() && !std::holds_alternative<client::Register>(*msg)) {
            send_error(c, ServerErrorCode::NotRegistered, "register first");
            return;
        }
        std::visit([&](const auto& m) { handle(c, m); }, *msg);
    }

    // With nonzero_first, nine digits range from 100000000 to 999999999, so the text has no
    // leading zero. Without it, zeros may stand anywhere.
    std::string random_digits(std::size_t n, bool nonzero_first) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            const int lo = (i == 0 && nonzero_first) ? 1 : 0;
            out += static_cast<char>('0' + std::uniform_int_distribution<int>(lo, 9)(rng));
        }
        return out;
    }

    // Draws until the id is free among all keys known so far, including those of devices that are
    // offline now.
    std::string new_device_id() {
        for (;;) {
            auto id = random_digits(9, true);
            const bool used = std::any_of(key_ids.begin(), key_ids.end(), [&](const auto& kv) { return kv.second == id; });
            if (!used) return id;
        }
    }

    // Registers a connection once, after version and signature have passed. A refusal leaves the
    // connection open and unregistered, so the client may try again until the deadline closes it.
    void handle(const ConnPtr& c, const client::Register& m) {
        if (!c->device_id.empty()) {
            send_error(c, ServerErrorCode::BadMessage, "already registered");
            return;
        }
        if (m.version != 1) {
            send_error(c, ServerErrorCode::BadVersion, fmt::format("unsupported version {}", m.version));
            return;
        }
        const auto pub = base::b64_decode_unpadded(m.device_pubkey);
        const auto sig = base::b64_decode_unpadded(m.sig);
        // The signature covers the context followed by the raw nonce bytes, not the base64 text of
        // the challenge. The order has to match what the client signed.
        base::Bytes signed_msg(kRegisterContext.begin(), kRegisterContext.end());
        signed_msg.insert(signed_msg.end(), c->nonce.begin(), c->nonce.end());
        // The sizes are tested before the signature, and the short circuit matters: a span of
        // fixed length 32 over a shorter key would be undefined behaviour.
        if (!pub || pub->size() != 32 || !sig || sig->size() != 64 ||
            !proto::relay::verify_signature(std::span<const std::uint8_t, 32>(pub->data(), 32), signed_msg, *sig)) {
            send_error(c, ServerErrorCode::AuthFailed, "signature check failed");
            return;
        }
        // Inserts an empty id and fills it only for a new key. The placeholder cannot disturb the
        // search in new_device_id(), since it equals no nine-digit id.
        auto [it, fresh] = key_ids.try_emplace(m.device_pubkey, std::string());
        if (fresh) it->second = new_device_id();
        const std::string id = it->second;
        c->device_id = id;
        c->pubkey_text = m.device_pubkey;
        // Added at the back, which keeps the list in order of registration; newest() relies on
        // that by searching from the end.
        online[id].push_back(c);
        send(c, server::Registered{id, options.ice});
    }

    void handle(const ConnPtr& c, const client::QueryPresence& m) {
        send(c, server::Presence{m.device_id, online.contains(m.device_id)});
    }

    void handle(const ConnPtr& c, const client::CreateClaimCode&) {
        send(c, server::ClaimCode{random_digits(8, false), 600});
    }

    // The connection that requests for `device_id` reach: its newest open one (a host that
    // reconnected is found there while its old socket is still dying).
    ConnPtr newest(const std::string& device_id) const {
        const auto it = online.find(device_id);
        if (it == online.end()) return nullptr;
        // Searched from the back, past connections already closed but not yet removed. If all are
        // closed the result is null, as for an unknown device.
        const auto open = std::find_if(it->second.rbegin(), it->second.rend(), [](const ConnPtr& c) { return !c->closed; });
        return open == it->second.rend() ? nullptr : *open;
    }

    // Ended sessions still count as taken, so a late message for an old session cannot hit a new
    // one.
    std::string new_session_id() {
        static constexpr char hex[] = "0123456789abcdef";
        for (;;) {
            std::string id;
            for (int i = 0; i < 16; ++i) id += hex[std::uniform_int_distribution<int>(0, 15)(rng)];
            if (!sessions.contains(id)) return id;
        }
    }

    // Opens a session between the asking connection and the target's newest one. Both are fixed
    // here: if the host reconnects later, its new connection does not take over this session.
    void handle(const ConnPtr& c, const client::ConnectRequest& m) {
        const ConnPtr host = newest(m.target_id);
        if (!host) {
            send_error(c, ServerErrorCode::TargetOffline, fmt::format("device {} is offline", m.target_id));
            return;
        }
        Session s{new_session_id(), c, host, c->device_id, host->device_id, false};
        // Copied out first, because the session is moved into the map on the next line while the
        // id is still needed for both messages.
        const std::string sid = s.id;
        sessions.emplace(sid, std::move(s));
        send(c, server::SessionCreated{sid});
        send(host, server::IncomingRequest{sid, c->device_id, m.viewer_pubkey, m.pake_msg});
    }

    // The session a relayed message names, when its sender may use it; answers unknown_session
    // for a session the sender was never part of, and nullptr (dropped) for an ended one.
    Session* session_of(const ConnPtr& c, const std::string& sid) {
        auto it = sessions.find(sid);
        if (it == sessions.end() || (it->second.viewer_id != c->device_id && it->second.host_id != c->device_id)) {
            send_error(c, ServerErrorCode::UnknownSession, fmt::format("unknown session {}", sid));
            return nullptr;
        }
        Session& s = it->second;
        // Another connection of a participating device passes the id test above but is not the one
        // in this session. Its message is dropped without an error, like one for an ended session.
        if (s.ended || (s.viewer != c && s.host != c)) return nullptr;
        // The pointer stays valid when further sessions are added, as std::map does not move its
        // elements.
        return &s;
    }

    // Anything that is not the viewer counts as the host, so call this only after session_of() has
    // confirmed that the connection takes part.
    static const ConnPtr& other_party(const Session& s, const ConnPtr& c) { return s.viewer == c ? s.host : s.viewer; }

    // A denial ends the session and passes the reason on. Any other decision is forwarded as an
    // acceptance, together with the public key text this host registered with. A missing pake_msg
    // becomes an empty string.
    void handle(const ConnPtr& c, const client::ConsentDecision& m) {
        Session* s = session_of(c, m.session_id);
        if (!s || s->host != c) return;  // only the host decides
        if (m.decision == core::net::ConsentDecision::Deny) {
            s->ended = true;
            send(s->viewer, server::ConnectDenied{m.session_id, m.reason});
            return;
        }
        send(s->viewer, server::ConnectAccepted{m.session_id, c->pubkey_text, m.decision, m.pake_msg.value_or("")});
    }

    // This and the relay handlers after it share one pattern: check the session, then pass the
    // fields unchanged to the other side. The server does not interpret the contents.
    void handle(const ConnPtr& c, const client::PakeConfirm& m) {
        if (Session* s = session_of(c, m.session_id)) send(other_party(*s, c), server::PakeConfirm{m.session_id, m.mac});
    }
    void handle(const ConnPtr& c, const client::SdpOffer& m) {
        if (Session* s = session_of(c, m.session_id)) send(other_party(*s, c), server::SdpOffer{m.session_id, m.sdp, m.mac});
    }
    void handle(const ConnPtr& c, const client::SdpAnswer& m) {
        if (Session* s = session_of(c, m.session_id)) send(other_party(*s, c), server::SdpAnswer{m.session_id, m.sdp, m.mac});
    }
    void handle(const ConnPtr& c, const client::IceCandidate& m) {
        if (Session* s = session_of(c, m.session_id)) {
            send(other_party(*s, c), server::IceCandidate{m.session_id, m.candidate});
        }
    }
    void handle(const ConnPtr& c, const client::RelayData& m) {
        if (Session* s = session_of(c, m.session_id)) {
            send(other_party(*s, c), server::RelayData{m.session_id, m.seq, m.data});
        }
    }
    void handle(const ConnPtr& c, const client::Bye& m) {
        if (Session* s = session_of(c, m.session_id)) {
            // Marked as ended before the Bye goes out. Later messages from either side are then
            // dropped without an answer, and a disconnect sends no second Bye.
            s->ended = true;
            send(other_party(*s, c), server::Bye{m.session_id, m.reason});
        }
    }

    // A connection has at most one request in the queue. Asking again replaces the old one with a
    // new id and moves it to the back.
    void handle(const ConnPtr& c, const client::SupportRequest& m) {
        std::erase_if(queue, [&](const QueuedRequest& q) { return q.conn == c; });
        SupportRequestInfo info{fmt::format("req-{}", next_request++), c->device_id, m.team_id, m.name, m.note,
                                unix_now()};
        const auto team = options.team_names.find(m.team_id);
        // A team without a configured name is shown by its id.
        const std::string team_name = team != options.team_names.end() ? team->second : m.team_id;
        send(c, server::SupportQueued{info.request_id, team_name});
        // The info is moved away here, so the answer that uses its request id has to be sent
        // before.
        queue.push_back(QueuedRequest{std::move(info), c});
    }

    void handle(const ConnPtr& c, const client::SupportCancel&) {
        std::erase_if(queue, [&](const QueuedRequest& q) { return q.conn == c; });
    }

    // ---- web API ----

    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    static std::int64_t unix_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    static Response reply(const Request& req, http::status status, std::string body,
                          std::string_view type = "application/json") {
        Response res{status, req.version()};
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
        return res;
    }
    static Response not_found(const Request& req) {
        return reply(req, http::status::not_found, "not found\n", "text/plain");
    }
    static Response api_error(const Request& req, http::status status, std::string_view code) {
        core::json::Writer w;
        w.begin_object();
        w.field("error", code);
        w.end_object();
        return reply(req, status, std::move(w).str());
    }

    // The account service's short-lived token, the only credential these endpoints take.
    static bool short_lived_bearer(const Request& req) {
        const std::string_view auth = req[http::field::authorization];
        constexpr std::string_view prefix = "Bearer ent-";
        return auth.size() > prefix.size() && auth.substr(0, prefix.size()) == prefix;
    }

    // Ten characters from an alphabet of 31 that leaves out i, l, o, 0 and 1, which are easy to
    // confuse when read aloud or typed. The libsodium call picks evenly; a plain remainder would
    // favour some characters, as 31 is no power of two.
    std::string new_ticket() {
        static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
        std::string t;
        for (int i = 0; i < 10; ++i) t += alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
        return t;
    }

    // Without an accounts URL the reply is an empty object, not an error.
    Response info_reply(const Request& req) const {
        core::json::Writer w;
        w.begin_object();
        if (options.accounts_url) w.field("accounts_url", *options.accounts_url);
        w.end_object();
        return reply(req, http::status::ok, std::move(w).str());
    }

    // Answers with those of the given ids that are online, in the order asked; an id given twice
    // appears twice. Broken JSON, a missing field and a wrong type all give the same bad_request.
    Response presence_reply(const Request& req) const {
        auto body = core::json::parse(req.body(), 32);
        if (!body) return api_error(req, http::status::bad_request, "bad_request");
        auto fields = core::json::ObjectFields::pick(*body, {"device_ids"});
        if (!fields) return api_error(req, http::status::bad_request, "bad_request");
        auto ids = fields->text_list("device_ids");
        if (!ids) return api_error(req, http::status::bad_request, "bad_request");
        core::json::Writer w;
        w.begin_object();
        w.key("online");
        w.begin_array();
        for (const auto& id : *ids) {
            if (online.contains(id)) w.string(id);
        }
        w.end_array();
        w.end_object();
        return reply(req, http::status::ok, std::move(w).str());
    }

    // Lists the waiting requests oldest first and leaves them in the queue; only a claim takes one
    // out.
    Response queue_reply(const Request& req) const {
        core::json::Writer w;
        w.begin_object();
        w.key("requests");
        w.begin_array();
        for (const auto& q : queue) {
            w.begin_object();
            w.field("id", q.info.request_id);
            w.field("device_id", q.info.device_id);
            w.field("name", q.info.name);
            w.field("note", q.info.note);
            w.field_i64("created_at", q.info.created_at);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        return reply(req, http::status::ok, std::move(w).str());
    }

    Response claim_reply(const Request& req, std::string_view request_id) {
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [&](const QueuedRequest& q) { return q.info.request_id == request_id; });
        if (it == queue.end()) return api_error(req, http::status::not_found, "not_found");
        // Copied because erasing invalidates the iterator, and the request is still needed for the
        // message and the reply.
        const QueuedRequest q = *it;
        queue.erase(it);
        const std::string ticket = new_ticket();
        // The same ticket goes to the waiting device and to the web caller, so the two can be
        // matched later.
        send(q.conn, server::SupportClaimed{q.info.request_id, options.technician, ticket});
        core::json::Writer w;
        w.begin_object();
        w.field("device_id", q.info.device_id);
        w.field("ticket", ticket);
        w.end_object();
        return reply(req, http::status::ok, std::move(w).str());
    }

    // Finds the route first, then checks the token, then builds the reply. An unknown path or a
    // wrong method is therefore not found even without a token, and the info route answers before
    // the token check. It runs on the io thread, so it may read and change the queue directly.
    Response web_reply(const Request& req) {
        std::string_view path = req.target();
        if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
        const bool get = req.method() == http::verb::get;
        const bool post = req.method() == http::verb::post;
        constexpr std::string_view queue_path = "/api/v1/team/queue";
        constexpr std::string_view claim_suffix = "/claim";
        if (path == "/api/v1/info" && get) return info_reply(req);
        const bool presence = path == "/api/v1/presence" && post;
        const bool list = path == queue_path && get;
        std::optional<std::string_view> claim_id;
        // For /api/v1/team/queue/req-7/claim the queue path takes 18 characters, the slash 1 and
        // the suffix 6, which leaves the 5 of req-7. The size test rules out an empty id and keeps
        // the index and the subtraction in range.
        if (post && path.size() > queue_path.size() + 1 + claim_suffix.size() && path.starts_with(queue_path) &&
            path[queue_path.size()] == '/' && path.ends_with(claim_suffix)) {
            const auto id = path.substr(queue_path.size() + 1,
                                        path.size() - queue_path.size() - 1 - claim_suffix.size());
            // An id containing a slash would be a deeper path, so it is treated as not found.
            if (id.find('/') == std::string_view::npos) claim_id = id;
        }
        if (!presence && !list && !claim_id) return not_found(req);
        if (!short_lived_bearer(req)) return api_error(req, http::status::unauthorized, "unauthorized");
        if (presence) return presence_reply(req);
        if (list) return queue_reply(req);
        return claim_reply(req, *claim_id);
    }

    // ---- control ----

    bool claim(const std::string& key, const std::string& by, const std::string& ticket) {
        auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedRequest& q) {
            return key == "any" || q.info.request_id == key || q.info.device_id == key;
        });
        if (it == queue.end()) return false;
        const QueuedRequest q = *it;
        queue.erase(it);
        send(q.conn, server::SupportClaimed{q.info.request_id, by, ticket});
        return true;
    }

    // Only closes the sockets. The entries leave the maps later, when each reading coroutine fails
    // and runs disconnected(), so the count may include connections that were already closing.
    std::size_t drop_all() {
        auto all = conns;
        for (auto& [id, c] : all) c->close_now();
        return all.size();
    }

    // Closing the acceptor makes the pending accept fail, which ends accept_loop().
    void shut_down() {
        if (acceptor) {
            boost::system::error_code ec;
            acceptor->close(ec);
        }
        drop_all();
    }
};

SignalServer::SignalServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread has to be joined before the members go, as destroying a joinable std::thread
// terminates the program.
SignalServer::~SignalServer() { stop(); }

// Prepares TLS and the listening socket on the caller's thread, so that errors come back as a
// status, and starts the io thread only when all of that has worked.
base::Status SignalServer::start() {
    auto& im = *impl_;
    if (im.thread.joinable()) return base::fail("signal server already running");
    // TLS needs both files; with either one missing the server speaks plain HTTP and WebSocket.
    if (im.options.cert_file && im.options.key_file) {
        im.tls.emplace(asio::ssl::context::tls_server);
        boost::system::error_code ec;
        im.tls->use_certificate_chain_file(im.options.cert_file->string(), ec);
        if (ec) return base::fail("certificate {}: {}", im.options.cert_file->string(), ec.message());
        im.tls->use_private_key_file(im.options.key_file->string(), asio::ssl::context::pem, ec);
        if (ec) return base::fail("key {}: {}", im.options.key_file->string(), ec.message());
    }
    boost::system::error_code ec;
    im.acceptor.emplace(im.ioc);
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), im.options.port);
    im.acceptor->open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` still holds the first error when it
    // is reported.
    if (!ec) im.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) im.acceptor->bind(ep, ec);
    if (!ec) im.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail("listen on 127.0.0.1:{}: {}", im.options.port, ec.message());
    // Read back from the socket, because with port 0 in the options the system picks a free one.
    im.port = im.acceptor->local_endpoint().port();
    // Spawned before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(im.ioc, im.accept_loop(), asio::detached);
    im.thread = std::thread([&im] { im.ioc.run(); });
    return base::ok();
}

// Closes everything on the io thread, waits for that thread to end and then empties the state.
// Without a running thread it does nothing, so calling it twice is fine.
void SignalServer::stop() {
    auto& im = *impl_;
    if (!im.thread.joinable()) return;
    asio::post(im.ioc, [&im] { im.shut_down(); });
    // Let the closing connections finish their coroutines, then stop for good.
    asio::post(im.ioc, [&im] { asio::post(im.ioc, [&im] { im.ioc.stop(); }); });
    im.thread.join();
    // After the join no other thread works on these, so they are cleared directly. Known keys and
    // seen messages are kept and can still be read.
    im.queue.clear();
    im.sessions.clear();
    im.online.clear();
    im.conns.clear();
}

std::uint16_t SignalServer::port() const { return impl_->port; }

std::string SignalServer::url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "wss" : "ws", impl_->port);
}

bool SignalServer::claim(const std::string& key, const std::string& by, const std::string& ticket) {
    return impl_->on_io([&] { return impl_->claim(key, by, ticket); });
}

// The text is sent as it is, without being encoded or checked, so malformed messages can be sent
// on purpose. True means that it was queued for an open connection, not that it arrived.
bool SignalServer::send_raw(const std::string& device_id, const std::string& text) {
    return impl_->on_io([&] {
        const ConnPtr c = impl_->newest(device_id);
        if (!c) return false;
        impl_->send_text(c, text);
        return true;
    });
}

std::size_t SignalServer::drop_all() {
    return impl_->on_io([&] { return impl_->drop_all(); });
}

// Returns a copy made under the lock, so the caller can look through it while new messages keep
// coming.
std::vector<SeenMsg> SignalServer::seen() const {
    std::lock_guard lock(impl_->seen_mutex);
    return impl_->seen;
}

void SignalServer::clear_seen() {
    std::lock_guard lock(impl_->seen_mutex);
    impl_->seen.clear();
}

std::vector<std::string> SignalServer::online() const {
    return impl_->on_io([&] {
        std::vector<std::string> ids;
        for (const auto& [id, cs] : impl_->online) ids.push_back(id);
        return ids;
    });
}

std::vector<SupportRequestInfo> SignalServer::requests() const {
    return impl_->on_io([&] {
        std::vector<SupportRequestInfo> out;
        for (const auto& q : impl_->queue) out.push_back(q.info);
        return out;
    });
}

// Goes through the io thread because info_reply() reads the option there.
void SignalServer::set_accounts_url(std::optional<std::string> url) {
    impl_->on_io([&] { impl_->options.accounts_url = std::move(url); });
}

// Polls every 5 ms and runs the predicate on the caller's thread, on a copy and without the lock
// held. The predicate is tested before the time, so even a zero timeout checks once.
bool SignalServer::wait_seen(const std::function<bool(const std::vector<SeenMsg>&)>& pred,
                             std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(seen())) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// An empty device_id matches every sender. A connection's first Register is recorded before it has
// an id, so waiting for one works only with an empty device_id.
bool SignalServer::wait_seen_tag(const std::string& tag, const std::string& device_id,
                                 std::chrono::milliseconds timeout) const {
    return wait_seen([&](const std::vector<SeenMsg>& all) {
        return std::any_of(all.begin(), all.end(), [&](const SeenMsg& m) {
            return m.tag == tag && (device_id.empty() || m.device_id == device_id);
        });
    }, timeout);
}

}  // namespace tools::signal_server
