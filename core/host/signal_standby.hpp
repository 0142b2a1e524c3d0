#pragma once
// The host main task's second connection during a media session. A WebRTC session goes on when
// its signalling connection fails (the media and the data channel need none), so the task does not
// wait for the session's end to register again: from the session's report on, it reconnects beside
// the session as it would after any failure (SignalError, the pause, Connecting, Registered), and
// the new connection refuses other viewers as busy while the session runs. When the session
// returns, the task takes the connection over, or goes on reconnecting where the standby left off.
//
//   SignalStandby standby(executor, {server, key, events, password, pause});
//   args.signalling_lost = standby.reporter();    // the session calls it on a failed read
//   ... co_await the session ...
//   StandbyEnd end = co_await standby.finish(commands);
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/host/host_events.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"

namespace core::host {

struct StandbyParams {
    std::string server;
    proto::relay::DeviceKey key;
    HostEventSender events;
    std::string password;  // what Registered shows; it does not change while a session runs
    std::chrono::steady_clock::duration pause = std::chrono::seconds(3);
};

// What the standby leaves to the host task.
struct Handover {
    std::optional<core::net::SignalConnection> conn;  // registered and still open
    bool announced = false;  // Registered was posted for `conn`
    std::string text;        // without a connection: the last failure
    bool reported = false;   // SignalError was posted for `text`
    std::chrono::steady_clock::time_point next_attempt{};  // the next connection attempt, not before
};

// finish(): the standby never started.
struct StandbyUnused {};
// finish(): Shutdown (or the loss of the command channel) came while an attempt was finishing.
struct StandbyShutdown {};
using StandbyEnd = std::variant<StandbyUnused, StandbyShutdown, Handover>;

class SignalStandby {
public:
    SignalStandby(boost::asio::any_io_executor executor, StandbyParams params);
    SignalStandby(const SignalStandby&) = delete;
    SignalStandby& operator=(const SignalStandby&) = delete;
    ~SignalStandby();  // stops the standby (it posts nothing more)

    // The signalling connection failed with `text`: the first call starts reconnecting, later
    // ones change nothing. Callable from any thread.
    void lost(std::string text);
    std::function<void(std::string)> reporter();
    bool started() const;

    // From now on the standby posts nothing; an attempt under way still finishes.
    void stop();
    // Stops the standby and gives what it had. An attempt under way is let finish first; other
    // commands than Shutdown are discarded meanwhile.
    boost::asio::awaitable<StandbyEnd> finish(HostCommandReceiver& commands);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace core::host
