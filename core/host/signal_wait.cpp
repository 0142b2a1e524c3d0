// The race of signalling stream, command channel and timer. A WebSocket read is never cancelled:
// the connection's reader already queues every message, so we only race "look now" waits, which
// lose nothing when they are abandoned, and then take the item without waiting.
#include "core/host/signal_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/shuffle.hpp"

namespace core::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::optional<HostCommand> try_command(HostCommandReceiver& commands) {
    if (auto c = commands.try_recv()) return std::move(*c);
    if (commands.closed()) return HostCommand{command::Shutdown{}};
    return std::nullopt;
}

asio::awaitable<void> timer_wait(asio::steady_timer& timer) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool expired(const asio::steady_timer& timer) {
    return asio::steady_timer::clock_type::now() >= timer.expiry();
}

// One race; `timer` absent means no timer source at all.
asio::awaitable<SignalOrCommand> race(core::net::SignalStream& stream, HostCommandReceiver& commands,
                                      asio::steady_timer* timer) {
    for (;;) {
        for (const int source : core::async::shuffled_order<3>()) {
            switch (source) {
                case 0:
                    if (auto item = core::net::try_recv_server_msg(stream)) co_return std::move(*item);
                    break;
                case 1:
                    if (auto c = try_command(commands)) co_return std::move(*c);
                    break;
                default:
                    if (timer && expired(*timer)) co_return TimerExpired{};
                    break;
            }
        }
        if (timer) {
            co_await (core::net::signal_ready(stream) || commands.wait_ready() || timer_wait(*timer));
        } else {
            co_await (core::net::signal_ready(stream) || commands.wait_ready());
        }
    }
}

}  // namespace

asio::awaitable<SignalOrCommand> select_signal_or_command(core::net::SignalStream& stream,
                                                          HostCommandReceiver& commands,
                                                          std::chrono::steady_clock::duration timer) {
    asio::steady_timer t(co_await asio::this_coro::executor, timer);
    co_return co_await race(stream, commands, &t);
}

asio::awaitable<SignalOrCommand> select_signal_or_command(core::net::SignalStream& stream,
                                                          HostCommandReceiver& commands) {
    co_return co_await race(stream, commands, nullptr);
}

asio::awaitable<std::optional<HostCommand>> command_until(HostCommandReceiver& commands,
                                                          std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    for (;;) {
        for (const int source : core::async::shuffled_order<2>()) {
            if (source == 0) {
                if (auto c = try_command(commands)) co_return c;
            } else if (expired(t)) {
                co_return std::nullopt;
            }
        }
        co_await (commands.wait_ready() || timer_wait(t));
    }
}

asio::awaitable<core::net::SignalResult<void>> send_bye(const core::net::SignalSink& sink, const std::string& session_id,
                                                        core::net::DenyReason reason) {
    const core::net::ClientMsg bye = core::net::client::Bye{session_id, reason};
    co_return co_await core::net::send_client_msg(sink, bye);
}

}  // namespace core::host
