// The host main task: connect and register, idle, requests, the media session, reconnect, end.

#include "core/host/host_task.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/this_coro.hpp>

#include "core/host/host_request.hpp"
#include "core/host/signal_standby.hpp"
#include "core/host/signal_wait.hpp"
#include "proto/relay/device_key.hpp"

namespace core::host {

namespace asio = boost::asio;
namespace net = core::net;

namespace {

// How serving one connection ended.
struct EndTask {};
struct Reconnect {
    std::string text;       // what SignalError reports
    bool reported = false;  // SignalError was posted already
    std::optional<std::chrono::steady_clock::time_point> next_attempt;  // none: the pause from now
};
// Serving goes on with the connection made during a media session.
struct Resume {
    net::SignalConnection conn;
    bool announced = false;  // Registered was posted for it
};
using Served = std::variant<EndTask, Reconnect, Resume>;

struct Task {
    HostConfig config;
    HostEventSender events;
    HostCommandReceiver commands;
    HostRunOptions options;
    std::optional<proto::relay::DeviceKey> key;
    std::optional<HostState> state;

    void post(HostEvent e) const { send_host_event(events, std::move(e)); }
};

void log_key_outcome(const Task& t, const proto::relay::LoadedKey& loaded) {
    if (loaded.replaced && !loaded.stored) {
        t.post(event::Log{"host key file unusable and a new key could not be stored; it lasts for this run only"});
    } else if (loaded.replaced) {
        t.post(event::Log{"host key file unusable; a new device key replaced it"});
    } else if (!loaded.stored) {
        t.post(event::Log{"host key could not be stored; it lasts for this run only"});
    }
}

// A server error that leaves the connection usable: reported to the GUI. False when it ends it.
bool report_soft_server_error(const Task& t, const net::SignalError& e) {
    const auto* s = e.as_server();
    if (!s) return false;
    if (s->code == net::ServerErrorCode::BadMessage) {
        t.post(event::SupportFailed{s->message});
        return true;
    }
    if (s->code == net::ServerErrorCode::RateLimited) {
        if (s->message.find("support") != std::string::npos || s->message.find("queue") != std::string::npos) {
            t.post(event::SupportFailed{s->message});
        } else {
            t.post(event::ServerError{s->message});
        }
        return true;
    }
    return false;
}

// Idle: a server message.
void on_idle_message(Task& t, net::ServerMsg& msg) {
    HostState& st = *t.state;
    if (auto* claimed = std::get_if<net::server::SupportClaimed>(&msg)) {
        // The ticket replaces whatever the gate held, a permanent password included.
        st.gate.set_one_time_password(claimed->ticket, st.now());
        st.password = claimed->ticket;
        st.claimed_by = claimed->by;
        t.post(event::SupportClaimed{claimed->by});
    } else if (auto* queued = std::get_if<net::server::SupportQueued>(&msg)) {
        t.post(event::SupportQueued{queued->team_name});
    } else if (auto* code = std::get_if<net::server::ClaimCode>(&msg)) {
        t.post(event::ClaimCode{code->code, code->expires_in});
    }
}

// Idle: a command. Gives the failed send's error when a message could not be sent.
asio::awaitable<std::optional<Served>> on_idle_command(Task& t, net::SignalConnection& conn, HostCommand& cmd) {
    HostState& st = *t.state;
    std::optional<net::ClientMsg> out;
    if (std::holds_alternative<command::Shutdown>(cmd)) co_return Served{EndTask{}};
    if (std::holds_alternative<command::RenewPassword>(cmd)) {
        renew_password(st, t.events);
    } else if (auto* set = std::get_if<command::SetPassword>(&cmd)) {
        set_password(st, set->password, t.events);
    } else if (std::holds_alternative<command::RequestClaimCode>(cmd)) {
        out = net::client::CreateClaimCode{};
    } else if (auto* req = std::get_if<command::RequestSupport>(&cmd)) {
        out = net::client::SupportRequest{req->team_id, req->name, req->note};
    } else if (std::holds_alternative<command::CancelSupport>(cmd)) {
        if (std::exchange(st.claimed_by, std::nullopt)) renew_password(st, t.events);
        out = net::client::SupportCancel{};
    }
    if (out) {
        if (auto sent = co_await net::send_client_msg(conn.sink, *out); !sent) {
            co_return Served{Reconnect{sent.error().display_text()}};
        }
    }
    co_return std::nullopt;
}

// A session's many short-lived threads leave what they freed in the allocator's per-thread
// arenas, where it stays resident; given back once a session is over, the host stays flat.
void release_freed_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Where serving goes on after a session during which the standby connected (or tried to).
Served after_standby(Handover handover) {
    if (handover.conn) return Resume{std::move(*handover.conn), handover.announced};
    return Reconnect{std::move(handover.text), handover.reported, handover.next_attempt};
}

// The media session for an admitted viewer, awaited here; nullopt: back to Idle. When the session
// loses the signalling connection and goes on without it, the standby registers again beside it.
asio::awaitable<std::optional<Served>> run_media(Task& t, net::SignalConnection& conn, RequestAdmitted admitted) {
    HostState& st = *t.state;
    if (std::exchange(st.claimed_by, std::nullopt)) {
        const net::ClientMsg cancel = net::client::SupportCancel{};
        (void)co_await net::send_client_msg(conn.sink, cancel);
    }
    auto executor = co_await asio::this_coro::executor;
    SignalStandby standby(executor, StandbyParams{t.config.server, *t.key, t.events, st.password,
                                                  t.options.timings.reconnect_pause});
    // Built outside the co_await: GCC 12 destroys temporaries inside a co_await expression twice.
    auto session = t.options.media_session(MediaSessionArgs{std::move(admitted.session_id),
                                                            std::move(admitted.viewer_id), admitted.session_key, st,
                                                            t.events, t.commands, conn.sink, conn.stream,
                                                            standby.reporter()});
    auto result = co_await std::move(session);
    release_freed_memory();
    // Quiet first, so that its Registered cannot come after the new password.
    standby.stop();
    renew_password(st, t.events);
    if (result && result->shutdown_requested) co_return Served{EndTask{}};
    if (!result && !result.error().is_signal_closed()) t.post(event::SessionEnded{end::Text{result.error().text()}});
    StandbyEnd standby_end = co_await standby.finish(t.commands);
    if (std::holds_alternative<StandbyShutdown>(standby_end)) co_return Served{EndTask{}};
    if (auto* handover = std::get_if<Handover>(&standby_end)) co_return after_standby(std::move(*handover));
    if (!result && result.error().is_signal_closed()) co_return Served{Reconnect{result.error().text()}};
    co_return std::nullopt;
}

asio::awaitable<std::optional<Served>> on_request(Task& t, net::SignalConnection& conn, net::server::IncomingRequest req) {
    auto handling = handle_request(RequestContext{*t.state, t.events, t.commands, conn, *t.key, t.options.timings},
                                   std::move(req));
    auto outcome = co_await std::move(handling);
    if (!outcome) {
        if (std::holds_alternative<ShutdownReq>(outcome.error())) co_return Served{EndTask{}};
        const auto& e = std::get<net::SignalError>(outcome.error());
        if (e.is_closed()) co_return Served{Reconnect{e.display_text()}};
        t.post(event::Log{"handshake failed: " + e.display_text()});
        co_return std::nullopt;
    }
    if (auto* admitted = std::get_if<RequestAdmitted>(&*outcome)) {
        auto media = run_media(t, conn, std::move(*admitted));
        co_return co_await std::move(media);
    }
    co_return std::nullopt;
}

// Idle on one registered connection until it fails or the task ends.
asio::awaitable<Served> serve(Task& t, net::SignalConnection& conn) {
    for (;;) {
        auto got = co_await select_signal_or_command(conn.stream, t.commands);
        std::optional<Served> next;
        if (auto* cmd = std::get_if<HostCommand>(&got)) {
            next = co_await on_idle_command(t, conn, *cmd);
        } else if (auto* item = std::get_if<net::SignalResult<net::ServerMsg>>(&got)) {
            if (!*item) {
                if (report_soft_server_error(t, item->error())) continue;
                co_return Served{Reconnect{item->error().display_text()}};
            }
            if (auto* req = std::get_if<net::server::IncomingRequest>(&**item)) {
                auto request = on_request(t, conn, std::move(*req));
                next = co_await std::move(request);
            } else {
                on_idle_message(t, **item);
            }
        }
        if (next) co_return std::move(*next);
    }
}

void announce(Task& t, const net::SignalConnection& conn) {
    HostState& st = *t.state;
    if (!st.gate.is_password_valid(st.now())) renew_password(st, t.events);
    t.post(event::Registered{conn.device_id, st.password});
}

// Connect, register and serve, and serve on with every connection a media session's standby made;
// gives what the last connection ended with.
asio::awaitable<Served> connect_and_serve(Task& t) {
    t.post(event::Connecting{});
    auto connecting = net::connect_signal(t.config.server, *t.key);
    auto first = co_await std::move(connecting);
    if (!first) co_return Served{Reconnect{first.error().text()}};
    announce(t, *first);
    Served served = co_await serve(t, *first);  // the connection is dropped on return
    while (auto* resume = std::get_if<Resume>(&served)) {
        net::SignalConnection conn = std::move(resume->conn);
        if (!resume->announced) announce(t, conn);
        served = co_await serve(t, conn);
    }
    co_return served;
}

// The pause before the next attempt; false when Shutdown came during it.
asio::awaitable<bool> reconnect_pause(Task& t, std::chrono::steady_clock::time_point deadline) {
    while (auto cmd = co_await command_until(t.commands, deadline)) {
        if (std::holds_alternative<command::Shutdown>(*cmd)) co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> run_host(HostConfig config, HostEventSender events, HostCommandReceiver commands,
                               HostRunOptions options) {
    Task t{std::move(config), std::move(events), std::move(commands), std::move(options), std::nullopt, std::nullopt};
    // Blocking file access, once, directly in the task.
    auto loaded = proto::relay::load_or_create_key(t.config.key_path);
    log_key_outcome(t, loaded);
    t.key.emplace(std::move(loaded.key));
    t.state.emplace(make_host_state(*t.options.timings.clock));
    if (t.config.permanent_password) set_password(*t.state, t.config.permanent_password, t.events);

    for (;;) {
        auto served = co_await connect_and_serve(t);
        auto* again = std::get_if<Reconnect>(&served);
        if (!again) co_return;
        const auto deadline =
            again->next_attempt.value_or(std::chrono::steady_clock::now() + t.options.timings.reconnect_pause);
        if (!again->reported) t.post(event::SignalError{std::move(again->text)});
        if (!co_await reconnect_pause(t, deadline)) co_return;
    }
}

}  // namespace core::host
