#pragma once
// Test helpers for the host main task: the GUI side played through the channels, a stub media
// session, and a scripted viewer built from the pairing functions.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/host/host_task.hpp"
#include "core/host/signal_wait.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/pake.hpp"
#include "tests/support/async_run.hpp"

namespace hosttest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::host::HostEvent;
using core::net::ServerMsg;
using core::net::SignalResult;

using testsupport::run;

// The GUI's end of the HostEvent channel: woken by the repaint, drained with try_recv.
class EventLog {
public:
    EventLog();
    core::host::HostEventSender take_sender();

    // The next event in arrival order, or nullopt after `timeout`.
    std::optional<HostEvent> next(std::chrono::milliseconds timeout = 10s);
    // Everything that arrives within `window`.
    std::vector<HostEvent> collect(std::chrono::milliseconds window);
    // Skips events until one of type E; fails the test after `timeout`. Skipped ones go to `skipped`.
    template <class E>
    std::optional<E> until(std::chrono::milliseconds timeout = 10s, std::vector<HostEvent>* skipped = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto e = next(left > 0ms ? left : 0ms);
            if (!e) {
                ADD_FAILURE() << "no event of the expected type arrived";
                return std::nullopt;
            }
            if (auto* hit = std::get_if<E>(&*e)) return *hit;
            if (skipped) skipped->push_back(std::move(*e));
        }
    }
    std::size_t repaints() const;
    // Drops the receiver, as a GUI that has gone away.
    void close();

private:
    struct Wake {
        std::mutex m;
        std::condition_variable cv;
        std::size_t repaints = 0;
    };
    std::shared_ptr<Wake> wake_;
    core::host::HostEventSender tx_;
    core::host::HostEventReceiver rx_;
};

// Texts of events for failure messages.
std::string describe(const HostEvent& e);
std::string describe(const std::vector<HostEvent>& events);

// What the stub media session saw in one call.
struct MediaCall {
    std::string session_id;
    std::string viewer_id;
    proto::relay::SessionKey key{};
    bool unattended = false;
};

// Records its calls; by default posts SessionStarted, serves until the viewer's bye (SessionEnded
// Ended) or Shutdown (shutdown_requested) or the connection's error (returned), like a session would.
struct MediaProbe {
    std::mutex m;
    std::vector<MediaCall> calls;
    // When set, returned at once instead of serving.
    std::optional<core::host::MediaSessionResult> result;
    std::vector<MediaCall> snapshot() {
        std::lock_guard l(m);
        return calls;
    }
};
core::host::MediaSession stub_media(std::shared_ptr<MediaProbe> probe);

// run_host on the runtime with the GUI side in the test.
class HostRun {
public:
    HostRun(core::async::Runtime& rt, core::host::HostConfig config, core::host::HostRunOptions options);
    ~HostRun();  // Shutdown and wait for the end
    void send(core::host::HostCommand c) { commands_.send(std::move(c)); }
    void drop_commands() { commands_.reset(); }
    bool ended_within(std::chrono::milliseconds timeout);
    // Connecting, Registered; gives the device ID (fails the test on other events).
    std::string wait_registered();

    EventLog events;

private:
    core::host::HostCommandSender commands_;
    std::future<void> done_;
    bool ended_ = false;
};

// Waits up to `timeout` for the next item of a signalling stream.
asio::awaitable<std::optional<SignalResult<ServerMsg>>> recv_within(core::net::SignalStream& stream,
                                                                     std::chrono::steady_clock::duration timeout);

// One request of a scripted viewer, as far as it got.
struct Attempt {
    std::string session_id;
    std::string host_id;
    std::string host_pubkey;
    std::optional<core::net::server::ConnectAccepted> accepted;
    std::optional<core::net::server::ConnectDenied> denied;
    std::optional<proto::relay::SessionKey> key;  // after ConnectAccepted
};

// A viewer built from the pairing functions, registered with its own key.
class Viewer {
public:
    Viewer(core::async::Runtime& rt, const std::string& server);
    void send(core::net::ClientMsg m);
    std::optional<SignalResult<ServerMsg>> recv(std::chrono::milliseconds timeout = 10s);
    // The next message, which must be of type M.
    template <class M>
    std::optional<M> expect(std::chrono::milliseconds timeout = 10s) {
        auto got = recv(timeout);
        if (!got) {
            ADD_FAILURE() << "viewer: nothing arrived";
            return std::nullopt;
        }
        if (!*got) {
            ADD_FAILURE() << "viewer: error " << got->error().debug_text();
            return std::nullopt;
        }
        if (auto* m = std::get_if<M>(&**got)) return *m;
        ADD_FAILURE() << "viewer: unexpected message " << core::net::tag_of(**got);
        return std::nullopt;
    }

    // connect_request with SPAKE2 side A, then SessionCreated and ConnectAccepted or ConnectDenied.
    Attempt request(const std::string& host_id, const std::string& password);
    // The viewer's pake_confirm over the request's items; `tamper` flips one byte of the MAC.
    void confirm(const Attempt& a, bool tamper = false);
    // The host's pake_confirm arrives and verifies with the host's role.
    bool host_confirm_verifies(const Attempt& a);

    const std::string& id() const { return conn_.device_id; }
    proto::relay::DeviceKey key;

private:
    core::async::Runtime& rt_;
    core::net::SignalConnection conn_;
};

}  // namespace hosttest
