// The host main task with its real media session: a viewer pairs with the permanent password,
// negotiates WebRTC, receives decodable video, and ends the session; the host keeps serving.
#include <atomic>

#include <gtest/gtest.h>

#include "core/host/host_task.hpp"
#include "core/net/peer_connection.hpp"
#include "core/net/sdp_json.hpp"
#include "proto/relay/mac.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/host_media/media_support.hpp"
#include "tests/support/test_support.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

namespace host = core::host;
namespace net = core::net;
using namespace std::chrono_literals;
using proto::relay::PeerRole;
using proto::relay::SdpKind;
using HostEventT = core::host::HostEvent;

// The test's viewer: its own peer connection negotiated with the host over the scripted viewer's
// signalling, counting decoded frames.
struct WebRtcViewer {
    core::async::Runtime& rt;
    std::shared_ptr<net::PeerConnection> pc;
    std::optional<net::DataChannel> dc;
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
    core::async::Receiver<net::GatheringDone> gathered;
    core::async::Receiver<net::PeerState> states;

    explicit WebRtcViewer(core::async::Runtime& r) : rt(r) {
        auto [g_tx, g_rx] = core::async::make_channel<net::GatheringDone>();
        auto [s_tx, s_rx] = core::async::make_channel<net::PeerState>();
        gathered = std::move(g_rx);
        states = std::move(s_rx);
        auto on_frame = std::make_shared<const core::record::FrameCallback>([frames = frames](core::record::RgbaFrame f) {
            if (f.width > 0) ++*frames;
        });
        auto built = net::build_peer_connection(g_tx, s_tx, std::make_shared<core::record::VideoShared>(), std::nullopt, on_frame);
        EXPECT_TRUE(built);
        if (!built) return;
        pc = *built;
        EXPECT_TRUE(pc->add_recvonly_video_transceiver());
        auto channel = pc->create_data_channel("input");
        EXPECT_TRUE(channel);
        if (channel) dc = *channel;
    }
    ~WebRtcViewer() {
        if (pc) pc->close_blocking();
    }
    // Offer, answer and remote description through the scripted viewer's signalling.
    bool negotiate(hosttest::Viewer& viewer, const hosttest::Attempt& attempt) {
        if (!pc || !attempt.key) return false;
        auto offer = mediatest::run(rt, pc->create_offer());
        if (!offer || !mediatest::run(rt, pc->set_local_description(*offer))) return false;
        if (!mediatest::eventually([&] { return gathered.try_recv().has_value(); })) return false;
        const std::string offer_text = net::encode_session_description(*pc->local_description());
        viewer.send(net::client::SdpOffer{
            attempt.session_id, offer_text,
            proto::relay::sdp_mac(*attempt.key, PeerRole::Viewer, attempt.session_id, SdpKind::Offer, offer_text)});
        auto answer = viewer.expect<net::server::SdpAnswer>();
        if (!answer) return false;
        EXPECT_TRUE(proto::relay::verify_sdp_mac(*attempt.key, PeerRole::Host, attempt.session_id, SdpKind::Answer,
                                                 answer->sdp, answer->mac));
        auto desc = net::decode_session_description(answer->sdp);
        return desc && mediatest::run(rt, pc->set_remote_description(*desc)).has_value();
    }
};

// A host task registered with a local signalling server, and a scripted viewer it has admitted.
struct RunHostMedia : ::testing::Test {
    testsupport::TempDir dir;
    core::async::Runtime rt;
    tools::signal_server::SignalServer server;
    std::unique_ptr<hosttest::HostRun> run;
    std::string host_id;
    std::unique_ptr<hosttest::Viewer> viewer;
    hosttest::Attempt attempt;

    void start(host::HostRunOptions options) {
        ASSERT_TRUE(server.start());
        run = std::make_unique<hosttest::HostRun>(
            rt, host::HostConfig{server.url(), dir / "host.key", std::string("kalici-sifre-1")}, std::move(options));
        host_id = run->wait_registered();
        ASSERT_FALSE(host_id.empty());
        viewer = std::make_unique<hosttest::Viewer>(rt, server.url());
        attempt = viewer->request(host_id, "kalici-sifre-1");
        ASSERT_TRUE(attempt.key);
        viewer->confirm(attempt);
        ASSERT_TRUE(viewer->host_confirm_verifies(attempt));
    }
};

TEST_F(RunHostMedia, PairedViewerGetsVideoOverWebRtc) {
    ASSERT_FALSE(mediatest::test_display().empty());
    ASSERT_NO_FATAL_FAILURE(start({}));  // the program's own media session

    WebRtcViewer media(rt);
    ASSERT_TRUE(media.negotiate(*viewer, attempt));
    auto& dc = media.dc;
    auto& frames = media.frames;

    auto started = run->events.until<host::event::SessionStarted>(15s);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->viewer_id, viewer->id());
    // The unattended flag reaches the viewer first.
    std::optional<std::string> first;
    mediatest::eventually([&] {
        if (auto ev = dc->events().try_recv()) {
            if (auto* m = std::get_if<net::DataChannelMessage>(&*ev)) first = std::string(m->data.begin(), m->data.end());
        }
        return first.has_value();
    });
    EXPECT_EQ(first, R"({"t":"info","unattended":true})");
    EXPECT_TRUE(mediatest::eventually([&] { return *frames >= 3; }, 15s));

    run->send(host::command::EndSession{});
    auto ended = run->events.until<host::event::SessionEnded>(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, host::SessionEndReason(host::end::Ended{}));
    media.pc->close_blocking();

    // Still serving: a second request is answered.
    hosttest::Viewer again(rt, server.url());
    auto second = again.request(host_id, "kalici-sifre-1");
    EXPECT_TRUE(second.accepted);
}

// The signalling server drops every connection during a WebRTC session. The session streams on,
// and the host does not stay unregistered until it ends: it reports the loss, connects and
// registers again with the same ID while the video keeps coming; its new connection refuses
// other viewers as busy while the session runs and serves them once it is over.
TEST_F(RunHostMedia, SignallingOutageDuringAWebRtcSessionReRegistersWhileItStreams) {
    ASSERT_FALSE(mediatest::test_display().empty());
    host::HostRunOptions options;
    options.timings.reconnect_pause = 300ms;
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    WebRtcViewer media(rt);
    ASSERT_TRUE(media.negotiate(*viewer, attempt));
    ASSERT_TRUE(run->events.until<host::event::SessionStarted>(15s));
    ASSERT_TRUE(mediatest::eventually([&] { return *media.frames >= 3; }, 15s));

    EXPECT_GE(server.drop_all(), 2u);
    std::vector<HostEventT> during;
    auto lost = run->events.until<host::event::SignalError>(10s, &during);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->text, "signal closed");
    ASSERT_TRUE(run->events.until<host::event::Connecting>(10s, &during));
    auto again = run->events.until<host::event::Registered>(15s, &during);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device_id, host_id);
    EXPECT_EQ(again->password, "kalici-sifre-1");
    for (const auto& e : during) {
        EXPECT_FALSE(std::holds_alternative<host::event::SessionEnded>(e)) << hosttest::describe(e);
    }
    const int frames_then = *media.frames;
    EXPECT_TRUE(mediatest::eventually([&] { return *media.frames >= frames_then + 3; }, 10s)) << "the video stopped";

    hosttest::Viewer other(rt, server.url());
    auto refused = other.request(host_id, "kalici-sifre-1");
    ASSERT_TRUE(refused.denied);
    EXPECT_EQ(refused.denied->reason, net::DenyReason::Busy);

    run->send(host::command::EndSession{});
    std::vector<HostEventT> after;
    ASSERT_TRUE(run->events.until<host::event::SessionEnded>(10s, &after));
    // Served on the new connection: no new attempt, the next viewer is answered.
    hosttest::Viewer next(rt, server.url());
    auto served = next.request(host_id, "kalici-sifre-1");
    EXPECT_TRUE(served.accepted);
    for (const auto& e : run->events.collect(300ms)) after.push_back(e);
    for (const auto& e : after) {
        EXPECT_FALSE(std::holds_alternative<host::event::Connecting>(e)) << hosttest::describe(e);
        EXPECT_FALSE(std::holds_alternative<host::event::SignalError>(e)) << hosttest::describe(e);
    }
}

// An offer without a media section never completes the host's gathering: at its bound the answer
// goes with what there is, the session ends at its connect limit, and the host, still registered,
// answers the next viewer.
TEST_F(RunHostMedia, OfferWithoutMediaEndsTheSessionAndTheHostServesOn) {
    host::MediaOptions media;
    media.timings.gathering_wait = 1s;
    media.timings.connect_wait = 1s;
    host::HostRunOptions options;
    options.media_session = host::host_media_session(media);
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    const std::string offer_text = net::encode_session_description(
        {net::SdpType::Offer, "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 AB:CD\r\n"});
    viewer->send(net::client::SdpOffer{
        attempt.session_id, offer_text,
        proto::relay::sdp_mac(*attempt.key, PeerRole::Viewer, attempt.session_id, SdpKind::Offer, offer_text)});
    auto answer = viewer->expect<net::server::SdpAnswer>(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->session_id, attempt.session_id);
    auto ended = run->events.until<host::event::SessionEnded>(5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, host::SessionEndReason(host::end::Text{"connection timed out"}));

    hosttest::Viewer again(rt, server.url());
    auto second = again.request(host_id, "kalici-sifre-1");
    EXPECT_TRUE(second.accepted);
}

}  // namespace
