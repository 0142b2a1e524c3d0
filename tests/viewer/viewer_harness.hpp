#pragma once
// Test helpers for the viewer session: the GUI's end of the channels, a scripted host that plays
// the other side over the local signalling server from the test thread, and a peer seam fake.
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
#include "core/frame_slot.hpp"
#include "core/net/signal_client.hpp"
#include "core/viewer/viewer_session.hpp"
#include "core/viewer/webrtc_loop.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/pake.hpp"
#include "proto/relay/relay_frame.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/test_support.hpp"

namespace viewertest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::net::ServerMsg;
using core::viewer::ViewerCommand;
using core::viewer::ViewerEnd;
using core::viewer::ViewerEvent;

using testsupport::run;

// Everything a session test needs from the environment: private folders, loopback only, no
// clipboard display, no forced relay.
struct ViewerEnv {
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    ViewerEnv();
    std::filesystem::path profile() const { return dir.path() / "profile"; }
    std::filesystem::path key_path(const std::string& name) const { return dir.path() / name; }
};

// Short waits so that every test stops quickly.
core::viewer::ViewerOptions fast_options();

// The GUI's end of the ViewerEvent channel.
class EventLog {
public:
    EventLog();
    core::viewer::ViewerEventSender sender() const { return sender_; }
    std::optional<ViewerEvent> next(std::chrono::milliseconds timeout = 10s);
    // Skips events until one of type E; the skipped ones go to `skipped`.
    template <class E>
    std::optional<E> until(std::chrono::milliseconds timeout = 10s, std::vector<ViewerEvent>* skipped = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto e = next(left > 0ms ? left : 0ms);
            if (!e) return std::nullopt;
            if (auto* hit = std::get_if<E>(&*e)) return *hit;
            if (skipped) skipped->push_back(std::move(*e));
        }
    }
    std::vector<ViewerEvent> drain();
    std::size_t repaints() const;

private:
    struct Wake {
        std::mutex m;
        std::condition_variable cv;
        std::size_t repaints = 0;
    };
    std::shared_ptr<Wake> wake_;
    core::viewer::ViewerEventSender sender_;
    core::async::Receiver<ViewerEvent> rx_;
};

// A run_viewer task with its channels.
class ViewerRun {
public:
    ViewerRun(core::async::Runtime& rt, core::viewer::ViewerConfig config,
              core::viewer::ViewerOptions options = fast_options());
    ~ViewerRun();
    EventLog& events() { return log_; }
    void command(ViewerCommand c) { commands_.send(std::move(c)); }
    void drop_commands() { commands_.reset(); }
    const core::FrameSlot& slot() const { return slot_; }
    // Waits for Ended; the events before it go to `before`.
    std::optional<ViewerEnd> wait_end(std::chrono::milliseconds timeout = 20s, std::vector<ViewerEvent>* before = nullptr);

private:
    EventLog log_;
    core::async::Sender<ViewerCommand> commands_;
    core::FrameSlot slot_ = core::make_frame_slot();
    std::future<void> done_;
};

// What a scripted host learned while admitting a viewer.
struct Pairing {
    std::string session_id;
    std::string viewer_id;
    std::string viewer_pubkey;
    proto::relay::SessionKey key{};
};

// The host side, driven step by step from the test thread.
class TestHost {
public:
    TestHost(core::async::Runtime& rt, const std::string& server, const std::filesystem::path& key_path);
    const std::string& id() const { return conn_.device_id; }
    std::string pubkey() const { return key_.public_key_b64(); }

    std::optional<ServerMsg> next(std::chrono::milliseconds timeout = 10s);
    // Skips messages until one of type T.
    template <class T>
    std::optional<T> expect(std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto m = next(left > 0ms ? left : 0ms);
            if (!m) return std::nullopt;
            if (auto* hit = std::get_if<T>(&*m)) return *hit;
        }
    }
    void send(const core::net::ClientMsg& msg);

    // IncomingRequest, then the SPAKE2 answer with auto_by_password.
    std::optional<Pairing> accept(const std::string& password);
    // The viewer's pake_confirm, verified; nullopt when it did not come. False inside: wrong MAC.
    std::optional<bool> check_viewer_confirm(const Pairing& p);
    // The host's own pake_confirm.
    void send_confirm(const Pairing& p);
    // The viewer's offer (MAC checked); nullopt when it did not come or the MAC is wrong.
    std::optional<std::string> expect_offer(const Pairing& p);
    // An sdp_answer bound to the session key.
    void send_answer(const Pairing& p, const std::string& sdp_json);

    // Relay frames of the host's direction.
    void start_relay(const Pairing& p);
    void send_relay(proto::relay::RelayFrameKind kind, const std::string& payload);
    void send_relay_raw(proto::relay::RelayFrameKind kind, const std::vector<std::uint8_t>& payload);
    void skip_relay_seq() { ++send_cipher_.next_seq; }
    // The next relay frame from the viewer that opens, within `timeout`.
    std::optional<proto::relay::RelayFrame> next_relay(std::chrono::milliseconds timeout = 10s);
    // The next Text frame whose text satisfies `pred` (others skipped).
    std::optional<std::string> relay_text_until(const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds timeout = 10s);

private:
    core::async::Runtime& rt_;
    proto::relay::DeviceKey key_;
    core::net::SignalConnection conn_;
    std::string relay_session_;
    proto::relay::RelayCipher send_cipher_;
    proto::relay::RelayCipher recv_cipher_;
};

// The host's own peer connection, answering the viewer's offer the way the host does.
class HostPeer {
public:
    HostPeer(core::async::Runtime& rt);
    // The answer's session-description JSON text for `offer_json`; nullopt on any failure.
    std::optional<std::string> answer(const std::string& offer_json);
    std::shared_ptr<core::net::PeerConnection> pc;
    std::optional<core::net::LocalVideoTrack> track;
    core::async::Receiver<core::net::GatheringDone> gathered;
    core::async::Receiver<core::net::PeerState> states;
    core::async::Receiver<core::net::DataChannel> channels;

private:
    core::async::Runtime& rt_;
};

// An admitted viewer: accept, the viewer's confirmation checked, the host's sent.
std::optional<Pairing> admit(TestHost& host, const std::string& password);

// Encoded test pictures (IDR first).
std::vector<std::vector<std::uint8_t>> encoded_units(int count, int width = 160, int height = 120);

// A UDP port on 127.0.0.1 that takes packets (STUN requests) and never answers them.
struct SilentUdpPort {
    int fd = -1;
    std::uint16_t port = 0;
    SilentUdpPort();
    ~SilentUdpPort();
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
};

// A config for the given server and target.
core::viewer::ViewerConfig viewer_config(const ViewerEnv& env, const std::string& server, const std::string& target,
                                         const std::string& password);

// The SessionPeer seam without a media stack: events are pushed by the test, sends are recorded.
class FakePeer final : public core::viewer::SessionPeer {
public:
    FakePeer();
    core::async::Receiver<core::net::DataChannelEvent>& channel_events() override { return rx_; }
    std::uint64_t buffered_amount() override { return buffered_.load(); }
    boost::asio::awaitable<base::Status> send_text(std::string text) override;
    boost::asio::awaitable<void> close() override;

    void push(core::net::DataChannelEvent e) { tx_.send(std::move(e)); }
    void push_text(const std::string& text);
    void end_events() { tx_.reset(); }
    void set_buffered(std::uint64_t n) { buffered_.store(n); }
    std::vector<std::string> sent() const;
    // Waits until a sent text satisfies `pred`.
    bool wait_sent(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout = 5s) const;
    bool closed() const { return closed_.load(); }

private:
    core::async::Sender<core::net::DataChannelEvent> tx_;
    core::async::Receiver<core::net::DataChannelEvent> rx_;
    std::atomic<std::uint64_t> buffered_{0};
    mutable std::mutex m_;
    std::vector<std::string> sent_;
    std::atomic<bool> closed_{false};
};

}  // namespace viewertest
