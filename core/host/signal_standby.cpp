#include "core/host/signal_standby.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/channel.hpp"
#include "core/async/race.hpp"
#include "core/host/host_state.hpp"
#include "core/host/session_shared.hpp"
#include "core/host/signal_wait.hpp"

namespace core::host {

namespace asio = boost::asio;
namespace net = core::net;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
struct Stop {};
}  // namespace

struct SignalStandby::State {
    State(StandbyParams p, asio::any_io_executor ex) : params(std::move(p)), executor(std::move(ex)) {}

    StandbyParams params;
    asio::any_io_executor executor;

    std::mutex m;
    bool started = false;
    bool stopped = false;
    // The loop's ends, until it starts.
    std::optional<core::async::Receiver<Stop>> stop_rx;
    std::optional<core::async::Sender<Handover>> done_tx;

    // The host task's ends.
    core::async::Sender<Stop> stop_tx;
    core::async::Receiver<Handover> done_rx;

    // Posts unless the host task has taken over; whether it did.
    bool post(HostEvent e) {
        std::lock_guard lock(m);
        if (stopped) return false;
        send_host_event(params.events, std::move(e));
        return true;
    }
    bool is_stopped() {
        std::lock_guard lock(m);
        return stopped;
    }
};

namespace {

using State = SignalStandby::State;

// False once the host task has taken over.
asio::awaitable<bool> pause_until(core::async::Receiver<Stop>& stop, Clock::time_point deadline) {
    for (;;) {
        if (stop.closed()) co_return false;
        if (Clock::now() >= deadline) co_return true;
        co_await (core::async::sleep_until(deadline) || stop.wait_ready());
    }
}

// Server errors that leave the connection usable while idle leave it usable here too.
bool keeps_connection(const net::SignalError& e) {
    const auto* s = e.as_server();
    return s && (s->code == net::ServerErrorCode::BadMessage || s->code == net::ServerErrorCode::RateLimited);
}

// Holds the registered connection while the session runs: other viewers are refused busy and every
// other message is dropped, as the session does with its own. The failure's text, or nothing once
// the host task takes over.
asio::awaitable<std::optional<std::string>> hold(core::async::Receiver<Stop>& stop, net::SignalConnection& conn) {
    for (;;) {
        if (stop.closed()) co_return std::nullopt;
        if (auto item = net::try_recv_server_msg(conn.stream)) {
            if (!*item) {
                if (keeps_connection(item->error())) continue;
                co_return item->error().display_text();
            }
            if (auto* req = std::get_if<net::server::IncomingRequest>(&**item)) co_await refuse_busy(conn.sink, req->session_id);
            continue;
        }
        auto ready = net::signal_ready(conn.stream);
        co_await (std::move(ready) || stop.wait_ready());
    }
}

asio::awaitable<void> standby_loop(std::shared_ptr<State> st, core::async::Receiver<Stop> stop,
                                   core::async::Sender<Handover> done, std::string text) {
    Handover out;
    for (;;) {
        out.text = text;
        out.reported = st->post(event::SignalError{text});
        out.next_attempt = Clock::now() + st->params.pause;
        if (!co_await pause_until(stop, out.next_attempt)) break;
        if (!st->post(event::Connecting{})) break;
        auto connecting = net::connect_signal(st->params.server, st->params.key);
        auto conn = co_await std::move(connecting);
        if (!conn) {
            text = conn.error().text();
            if (st->is_stopped()) {
                out = Handover{std::nullopt, false, text, false, Clock::now() + st->params.pause};
                break;
            }
            continue;
        }
        out.announced = st->post(event::Registered{conn->device_id, st->params.password});
        auto failed = co_await hold(stop, *conn);
        if (!failed) {
            out.conn = std::move(*conn);
            break;
        }
        text = std::move(*failed);
        out.announced = false;
    }
    done.send(std::move(out));
}

}  // namespace

SignalStandby::SignalStandby(asio::any_io_executor executor, StandbyParams params)
    : state_(std::make_shared<State>(std::move(params), std::move(executor))) {
    auto [stop_tx, stop_rx] = core::async::make_channel<Stop>();
    auto [done_tx, done_rx] = core::async::make_channel<Handover>();
    state_->stop_tx = std::move(stop_tx);
    state_->stop_rx.emplace(std::move(stop_rx));
    state_->done_tx.emplace(std::move(done_tx));
    state_->done_rx = std::move(done_rx);
}

SignalStandby::~SignalStandby() { stop(); }

namespace {

// The first report starts the loop; later ones, and reports after the host task took over, change
// nothing.
void start_standby(const std::shared_ptr<State>& state, std::string text) {
    std::optional<core::async::Receiver<Stop>> stop;
    std::optional<core::async::Sender<Handover>> done;
    {
        std::lock_guard lock(state->m);
        if (state->started || state->stopped) return;
        state->started = true;
        stop = std::move(state->stop_rx);
        done = std::move(state->done_tx);
        state->stop_rx.reset();
        state->done_tx.reset();
    }
    // Outside the lock: the loop takes it for its first event.
    asio::co_spawn(state->executor, standby_loop(state, std::move(*stop), std::move(*done), std::move(text)),
                   asio::detached);
}

}  // namespace

void SignalStandby::lost(std::string text) { start_standby(state_, std::move(text)); }

std::function<void(std::string)> SignalStandby::reporter() {
    return [state = state_](std::string text) { start_standby(state, std::move(text)); };
}

bool SignalStandby::started() const {
    std::lock_guard lock(state_->m);
    return state_->started;
}

void SignalStandby::stop() {
    std::lock_guard lock(state_->m);
    state_->stopped = true;
    state_->stop_tx.reset();
}

asio::awaitable<StandbyEnd> SignalStandby::finish(HostCommandReceiver& commands) {
    stop();
    if (!started()) co_return StandbyUnused{};
    for (;;) {
        if (auto handover = state_->done_rx.try_recv()) co_return std::move(*handover);
        // The loop was dropped with the runtime: as a failure nobody has seen yet.
        if (state_->done_rx.closed()) co_return Handover{std::nullopt, false, "signal closed", false, Clock::now()};
        if (auto cmd = try_host_command(commands)) {
            if (std::holds_alternative<command::Shutdown>(*cmd)) co_return StandbyShutdown{};
            continue;
        }
        co_await (state_->done_rx.wait_ready() || commands.wait_ready());
    }
}

}  // namespace core::host
