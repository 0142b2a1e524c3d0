#pragma once
// Test helpers for the host media sessions: one private X server and configuration folder for the
// whole binary, the GUI's end of the event channel, a session link between a host and a viewer
// connection over the local signalling server, and a host session run on the runtime.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/host/host_events.hpp"
#include "core/host/host_state.hpp"
#include "core/host/media_seam.hpp"
#include "core/host/media_session.hpp"
#include "core/net/signal_client.hpp"
#include "proto/relay/relay_frame.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/test_support.hpp"
#include "tools/signal-server/fixture.hpp"

namespace mediatest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::host::HostEvent;
using core::net::ServerMsg;
using core::net::SignalResult;

// The display of the binary's private X server (":N"); empty when it did not start.
const std::string& test_display();

using testsupport::run;

using testsupport::eventually;

// The GUI's end of the HostEvent channel.
class Events {
public:
    Events();
    const core::host::HostEventSender& sender() const { return tx_; }
    // Every event so far (kept; later calls see them again).
    std::vector<HostEvent> all();
    // Waits until an event satisfies `pred`; gives it.
    std::optional<HostEvent> wait_for(const std::function<bool(const HostEvent&)>& pred,
                                      std::chrono::milliseconds limit = 10s);
    bool has_log(const std::string& text);
    std::optional<HostEvent> wait_log(const std::string& prefix, std::chrono::milliseconds limit = 10s);
    std::string dump();

private:
    void drain();
    core::host::HostEventSender tx_;
    core::host::HostEventReceiver rx_;
    std::vector<HostEvent> seen_;
};

// A host and a viewer registered with one local signalling server, and one session between them
// (the viewer's connect_request; the host has taken the IncomingRequest).
struct Link {
    tools::signal_server::SignalServer server;
    core::net::SignalConnection host;
    core::net::SignalConnection viewer;
    std::string session_id;
    proto::relay::SessionKey key{};

    // Sends from the test thread through the runtime.
    void viewer_send(core::async::Runtime& rt, const core::net::ClientMsg& m);
    // Waits for the viewer's next message.
    std::optional<SignalResult<ServerMsg>> viewer_recv(std::chrono::milliseconds limit = 10s);
    // Skips viewer messages until one of type M arrives.
    template <class M>
    std::optional<M> viewer_until(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto got = viewer_recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!got) break;
            if (*got) {
                if (auto* m = std::get_if<M>(&**got)) return *m;
            }
        }
        return std::nullopt;
    }
};
std::unique_ptr<Link> make_link(core::async::Runtime& rt);
// Another viewer that asks the same host; returns its connection (its request is on its way).
core::net::SignalConnection second_viewer_request(core::async::Runtime& rt, Link& link);

// One host media session running on the runtime with the link's host connection.
class HostSession {
public:
    HostSession(core::async::Runtime& rt, Link& link, core::host::MediaSession session, Events& events);
    ~HostSession();
    void command(core::host::HostCommand c) { commands_tx_.send(std::move(c)); }
    void drop_commands() { commands_tx_.reset(); }
    // The result, once the session returned (fails the test after `limit`).
    std::optional<core::host::MediaSessionResult> result(std::chrono::milliseconds limit = 20s);
    bool done() const;
    // What the session reported through signalling_lost.
    std::vector<std::string> signalling_lost() const {
        std::lock_guard lock(lost_->m);
        return lost_->texts;
    }

    core::host::HostState state;

private:
    struct Lost {
        std::mutex m;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Lost> lost_ = std::make_shared<Lost>();
    core::host::HostCommandSender commands_tx_;
    core::host::HostCommandReceiver commands_rx_;
    std::future<core::host::MediaSessionResult> fut_;
    std::optional<core::host::MediaSessionResult> result_;
};

// The relay side of the test's viewer: its send cipher (its Hello already sealed and sent, or not)
// and the cipher that opens the host's frames.
struct ViewerRelay {
    proto::relay::RelayCipher send;
    proto::relay::RelayCipher receive;
    ViewerRelay(const proto::relay::SessionKey& key, const std::string& session_id);
    core::net::ClientMsg frame(const std::string& session_id, proto::relay::RelayFrameKind kind, std::string_view payload);
};

// A capture starter that hands the units channel to the test instead of starting a thread.
struct ScriptedCapture {
    std::mutex m;
    std::optional<core::capture::VideoUnitSender> units;
    core::capture::SharedFlag stop;
    core::capture::SharedFlag key_frame_wanted;
    core::host::CaptureStarter starter();
    bool wait_started(std::chrono::milliseconds limit = 10s);
    void push(core::capture::VideoUnit unit);
};

// An Annex-B unit of `size` bytes; with `idr` its first NAL unit is an IDR slice.
core::capture::VideoUnit fake_unit(std::size_t size, bool idr);

std::string describe(const HostEvent& e);

}  // namespace mediatest
