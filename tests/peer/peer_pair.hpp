#pragma once
// Two peer connections in one process on 127.0.0.1, negotiated the way the sessions do it: the
// viewer offers (receive-only video, data channel "input"), the host answers with its track; no
// trickle. Shared by the peer tests and the peer benchmark.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/peer_connection.hpp"

namespace peertest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::net::DataChannel;
using core::net::GatheringDone;
using core::net::PeerState;

// An io_context on one thread of its own, for the coroutine operations.
class Runtime {
public:
    Runtime() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io_, std::move(op), asio::use_future).get();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Waits up to `limit` for the next item.
template <class T>
std::optional<T> recv_for(core::async::Receiver<T>& rx, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto v = rx.try_recv()) return v;
        if (rx.closed()) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return rx.try_recv();
}

// Waits until `want` arrives on a state channel; false on a timeout or a closed channel.
inline bool wait_state(core::async::Receiver<PeerState>& rx, PeerState want, std::chrono::milliseconds limit,
                       std::vector<PeerState>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        auto s = recv_for(rx, left);
        if (!s) return false;
        if (seen) seen->push_back(*s);
        if (*s == want) return true;
    }
}

struct Side {
    std::shared_ptr<core::net::PeerConnection> pc;
    core::async::Receiver<GatheringDone> gathered;
    core::async::Receiver<PeerState> states;
    core::async::Receiver<DataChannel> channels;
    std::shared_ptr<core::record::VideoShared> video = std::make_shared<core::record::VideoShared>();
    std::optional<core::net::LocalVideoTrack> track;
    std::optional<DataChannel> dc;
};

// Builds one side through build_peer_connection (reads the environment like the program does).
inline base::Status build_side(Side& side, bool host, core::record::SharedFrameCallback on_frame) {
    auto [g_tx, g_rx] = core::async::make_channel<GatheringDone>();
    auto [s_tx, s_rx] = core::async::make_channel<PeerState>();
    auto [d_tx, d_rx] = core::async::make_channel<DataChannel>();
    side.gathered = std::move(g_rx);
    side.states = std::move(s_rx);
    side.channels = std::move(d_rx);
    std::optional<core::async::Sender<DataChannel>> dcs;
    if (host) dcs = d_tx;
    auto pc = core::net::build_peer_connection(g_tx, s_tx, side.video, dcs, host ? nullptr : std::move(on_frame));
    if (!pc) return std::unexpected(pc.error());
    side.pc = *pc;
    if (host) {
        auto t = side.pc->add_video_track();
        if (!t) return std::unexpected(t.error());
        side.track = *t;
    } else {
        if (auto st = side.pc->add_recvonly_video_transceiver(); !st) return st;
        auto dc = side.pc->create_data_channel("input");
        if (!dc) return std::unexpected(dc.error());
        side.dc = *dc;
    }
    return base::ok();
}

// Loopback settings as build_peer_connection would read them with BIND_IP=127.0.0.1 and nothing
// else set.
inline core::net::PeerSettings loopback_settings() {
    core::net::PeerSettings s;
    s.bind_address = "127.0.0.1:0";
    return s;
}

// Builds one side on the adapter directly: the side's channels get the gathering and state
// reports, and `remote_track` (when set) consumes inbound RTP.
inline base::Status build_raw_side(Side& side, bool host, const core::net::PeerSettings& settings,
                                   std::function<std::shared_ptr<core::net::PeerEvents::RtpConsumer>()> remote_track) {
    auto [g_tx, g_rx] = core::async::make_channel<GatheringDone>();
    auto [s_tx, s_rx] = core::async::make_channel<PeerState>();
    auto [d_tx, d_rx] = core::async::make_channel<DataChannel>();
    side.gathered = std::move(g_rx);
    side.states = std::move(s_rx);
    side.channels = std::move(d_rx);
    core::net::PeerEvents ev;
    ev.gathering_state = [g_tx](core::net::IceGatheringState st) {
        if (st == core::net::IceGatheringState::Complete) g_tx.send(GatheringDone{});
    };
    ev.connection_state = [s_tx](PeerState st) { s_tx.send(st); };
    ev.data_channel = [d_tx](DataChannel c) { d_tx.send(std::move(c)); };
    ev.remote_track = std::move(remote_track);
    auto pc = core::net::PeerConnection::create(settings, std::move(ev));
    if (!pc) return std::unexpected(pc.error());
    side.pc = *pc;
    if (host) {
        auto t = side.pc->add_video_track();
        if (!t) return std::unexpected(t.error());
        side.track = *t;
    } else {
        if (auto st = side.pc->add_recvonly_video_transceiver(); !st) return st;
        auto dc = side.pc->create_data_channel("input");
        if (!dc) return std::unexpected(dc.error());
        side.dc = *dc;
    }
    return base::ok();
}

// Offer, gathering, answer, gathering, answer set. `edit_answer` may change the answer text on
// its way (as an attacker on the signalling path would).
inline base::Status negotiate(Runtime& rt, Side& viewer, Side& host,
                              std::function<void(std::string&)> edit_answer = nullptr) {
    auto offer = rt.run(viewer.pc->create_offer());
    if (!offer) return std::unexpected(offer.error());
    if (auto st = rt.run(viewer.pc->set_local_description(*offer)); !st) return st;
    if (!recv_for(viewer.gathered, 10s)) return base::fail("viewer gathering did not complete");
    auto local_offer = viewer.pc->local_description();
    if (!local_offer) return base::fail("no local offer");

    if (auto st = rt.run(host.pc->set_remote_description(*local_offer)); !st) return st;
    auto answer = rt.run(host.pc->create_answer());
    if (!answer) return std::unexpected(answer.error());
    if (auto st = rt.run(host.pc->set_local_description(*answer)); !st) return st;
    if (!recv_for(host.gathered, 10s)) return base::fail("host gathering did not complete");
    auto local_answer = host.pc->local_description();
    if (!local_answer) return base::fail("no local answer");
    if (edit_answer) edit_answer(local_answer->sdp);
    return rt.run(viewer.pc->set_remote_description(*local_answer));
}

// A raw viewer and host on the adapter, negotiated and both connected; `remote_track` (when set)
// consumes the viewer's inbound RTP.
inline base::Status connect_raw_pair(Runtime& rt, Side& viewer, Side& host, const core::net::PeerSettings& settings,
                                     std::function<std::shared_ptr<core::net::PeerEvents::RtpConsumer>()> remote_track = nullptr) {
    if (auto st = build_raw_side(viewer, false, settings, std::move(remote_track)); !st) return st;
    if (auto st = build_raw_side(host, true, settings, nullptr); !st) return st;
    if (auto st = negotiate(rt, viewer, host); !st) return st;
    if (!wait_state(host.states, PeerState::Connected, 10s)) return base::fail("the host did not connect");
    if (!wait_state(viewer.states, PeerState::Connected, 10s)) return base::fail("the viewer did not connect");
    return base::ok();
}

}  // namespace peertest
