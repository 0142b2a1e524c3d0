#pragma once
// The waits and sends that the host task and its media sessions share: one race of the signalling
// stream, the command channel and a timer, and the bye.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/host/host_events.hpp"
#include "core/net/signal_client.hpp"

namespace core::host {

// The timer of a select_signal_or_command ran out.
struct TimerExpired {
    friend bool operator==(const TimerExpired&, const TimerExpired&) = default;
};

// What a wait gave: the next signalling item (a message or the connection's error), the next
// command (Shutdown once the command channel is closed), or the timer's expiry.
using SignalOrCommand = std::variant<core::net::SignalResult<core::net::ServerMsg>, HostCommand, TimerExpired>;

// The next command without waiting; Shutdown once the command channel is closed.
std::optional<HostCommand> try_host_command(HostCommandReceiver& commands);

// Starts a timer of `timer` and waits for the first of the three. When several are ready the first
// one looked at is chosen at random. Nothing is taken from a source that is not returned.
boost::asio::awaitable<SignalOrCommand> select_signal_or_command(core::net::SignalStream& stream,
                                                                 HostCommandReceiver& commands,
                                                                 std::chrono::steady_clock::duration timer);

// The same race without a timer (never gives TimerExpired).
boost::asio::awaitable<SignalOrCommand> select_signal_or_command(core::net::SignalStream& stream,
                                                                 HostCommandReceiver& commands);

// Waits until `deadline` for a command only; nullopt once the deadline has passed. A closed channel
// gives Shutdown.
boost::asio::awaitable<std::optional<HostCommand>> command_until(HostCommandReceiver& commands,
                                                                 std::chrono::steady_clock::time_point deadline);

// Sends ClientMsg bye for the session with the reason.
boost::asio::awaitable<core::net::SignalResult<void>> send_bye(const core::net::SignalSink& sink,
                                                               const std::string& session_id,
                                                               core::net::DenyReason reason);

}  // namespace core::host
