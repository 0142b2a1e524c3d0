// The race of signalling stream, command channel and timer. A WebSocket read is never cancelled:
// the connection's reader already queues every message, so we only race "look now" waits, which
// lose nothing when they are abandoned, and then take the item without waiting.
#include "core/host/signal_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/race.hpp"

namespace core::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = core::async::RaceClock;

namespace {

// One race; no deadline means no timer source at all.
asio::awaitable<SignalOrCommand> race(core::net::SignalStream& stream, HostCommandReceiver& commands,
                                      std::optional<Clock::time_point> deadline) {
    // The 3 given to shuffled_sources below is the number of these enumerators, so a new source
    // needs that count raised and a case of its own.
    enum class Source { Signal, Command, Timer };
    for (;;) {
        // The order is drawn anew on every pass, so a signalling stream that always has something
        // queued cannot keep the commands or the timer from being looked at.
        for (const Source source : core::async::shuffled_sources<Source, 3>()) {
            switch (source) {
                case Source::Signal:
                    if (auto item = core::net::try_recv_server_msg(stream)) co_return std::move(*item);
                    break;
                case Source::Command:
                    if (auto c = try_host_command(commands)) co_return std::move(*c);
                    break;
                case Source::Timer:
                    // The clock is compared here rather than trusting what ended the wait: a
                    // wake-up says that something may be ready, not which source it was. Without a
                    // deadline this source has nothing to give.
                    if (deadline && Clock::now() >= *deadline) co_return TimerExpired{};
                    break;
            }
        }
        if (deadline) {
            co_await (core::net::signal_ready(stream) || commands.wait_ready() || core::async::sleep_until(*deadline));
        } else {
            co_await (core::net::signal_ready(stream) || commands.wait_ready());
        }
    }
}

}  // namespace

// Commands still queued come before the closure. With EndSession queued on a closed channel, the
// first call gives EndSession and later calls give Shutdown.
std::optional<HostCommand> try_host_command(HostCommandReceiver& commands) {
    if (auto c = commands.try_recv()) return std::move(*c);
    if (commands.closed()) return HostCommand{command::Shutdown{}};
    return std::nullopt;
}

asio::awaitable<SignalOrCommand> select_signal_or_command(core::net::SignalStream& stream,
                                                          HostCommandReceiver& commands,
                                                          std::chrono::steady_clock::duration timer) {
    // The deadline is fixed once, before the race, so wake-ups inside it do not lengthen the wait:
    // with a timer of 5 s, a wake-up at 3 s that yields nothing leaves 2 s to sleep.
    co_return co_await race(stream, commands, Clock::now() + timer);
}

asio::awaitable<SignalOrCommand> select_signal_or_command(core::net::SignalStream& stream,
                                                          HostCommandReceiver& commands) {
    co_return co_await race(stream, commands, std::nullopt);
}

asio::awaitable<std::optional<HostCommand>> command_until(HostCommandReceiver& commands,
                                                          std::chrono::steady_clock::time_point deadline) {
    enum class Source { Command, Deadline };
    for (;;) {
        for (const Source source : core::async::shuffled_sources<Source, 2>()) {
            // When a command is queued and the deadline has passed as well, the shuffled order
            // decides which is reported; a command that loses stays in the channel for the next
            // call.
            if (source == Source::Command) {
                if (auto c = try_host_command(commands)) co_return c;
            } else if (Clock::now() >= deadline) {
                co_return std::nullopt;
            }
        }
        co_await (commands.wait_ready() || core::async::sleep_until(deadline));
    }
}

asio::awaitable<core::net::SignalResult<void>> send_bye(const core::net::SignalSink& sink, const std::string& session_id,
                                                        core::net::DenyReason reason) {
    // The message lives in this coroutine's frame, so the reference given to the send holds until
    // it completes. An awaitable starts running when it is awaited, so the caller's session_id has
    // to live until then.
    const core::net::ClientMsg bye = core::net::client::Bye{session_id, reason};
    co_return co_await core::net::send_client_msg(sink, bye);
}

}  // namespace core::host
