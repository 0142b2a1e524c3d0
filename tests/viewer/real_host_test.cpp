// Whole sessions against the real host task with its media session (the screen played by a test
// encoder, so no display is needed). The WebRTC case stays disabled: now and then the host reports
// SessionEnded only after its disconnected limit, not on the viewer's bye; run it with
// --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/host/host_task.hpp"
#include "core/host/media_session.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
#include "tests/support/netns.hpp"
#include "tests/viewer/viewer_harness.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace viewertest;
namespace ev = core::viewer::event;
namespace cmd = core::viewer::command;
namespace vend = core::viewer::end;
namespace host = core::host;

const std::string kUnattended = "uzaktan-erisim-1";

// Encoded test pictures at 25 fps until the session stops the thread.
void test_capture(const core::capture::LogSink&, core::capture::VideoUnitSender units, core::capture::SharedFlag stop,
                  core::capture::SharedFlag key_frame, core::capture::SharedSettings) {
    std::thread([units = std::move(units), stop, key_frame] {
        testsupport::H264TestEncoder enc(160, 120);
        for (int i = 0; !stop->load() && units.receiver_alive(); ++i) {
            const bool idr = key_frame->exchange(false);
            (void)units.try_send(enc.encode(testsupport::pattern_picture(160, 120, i), idr));
            std::this_thread::sleep_for(40ms);
        }
    }).detach();
}

struct RealHost : ::testing::Test {
    ViewerEnv env;
    core::async::Runtime rt;
    tools::signal_server::SignalServer server;
    std::unique_ptr<hosttest::HostRun> host_task;
    std::string host_id;

    void SetUp() override { start_host({}); }
    void start_host(host::MediaTimings timings) {
        host_task.reset();
        ASSERT_TRUE(server.port() != 0 || server.start());
        host::HostConfig config{server.url(), env.key_path("host.key"), kUnattended};
        host::HostRunOptions options;
        host::MediaOptions media;
        media.start_capture = test_capture;
        media.monitors = [] { return std::vector<core::extras::Monitor>{{0, 0, 160, 120, true}}; };
        media.timings = timings;
        media.timings.relay_pause = 100ms;
        options.media_session = host::host_media_session(media);
        host_task = std::make_unique<hosttest::HostRun>(rt, config, options);
        host_id = host_task->wait_registered();
        ASSERT_FALSE(host_id.empty());
    }
    std::unique_ptr<ViewerRun> viewer(const std::string& password, core::viewer::ViewerOptions o = fast_options()) {
        return std::make_unique<ViewerRun>(rt, viewer_config(env, server.url(), host_id, password), o);
    }
    // Connected over the relay with video, after the log line of the switch; then Disconnect.
    void expect_relay_session(ViewerRun& v, std::chrono::milliseconds limit) {
        std::vector<ViewerEvent> before;
        ASSERT_TRUE(v.events().until<ev::Connected>(limit, &before));
        bool switched = false;
        for (const auto& e : before) {
            if (auto* l = std::get_if<ev::Log>(&e)) switched |= l->text == "WebRTC did not connect, using relay (443 fallback)";
        }
        EXPECT_TRUE(switched);
        auto log = v.events().until<ev::Log>(5s);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->text, "relay (443 fallback) connected");
        ASSERT_TRUE(v.events().until<ev::FrameReady>(10s));
        v.command(cmd::Disconnect{});
        auto end = v.wait_end();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
        EXPECT_TRUE(host_task->events.until<host::event::SessionEnded>(10s));
    }
};

TEST_F(RealHost, WebRtcSessionWithVideoAndHostExtras) {
    auto v = viewer(kUnattended);
    ASSERT_TRUE(v->events().until<ev::Connected>(15s));
    auto info = v->events().until<ev::HostInfo>(10s);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->unattended);
    ASSERT_TRUE(v->events().until<ev::FrameReady>(10s));
    auto frame = v->slot()->take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 160u);
    auto stats = v->events().until<ev::Stats>(5s);
    ASSERT_TRUE(stats);
    v->command(cmd::Disconnect{});
    std::vector<ViewerEvent> before;
    auto end = v->wait_end(10s, &before);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    for (const auto& e : before) {
        if (auto* l = std::get_if<ev::Log>(&e)) {
            EXPECT_EQ(l->text.find("using relay"), std::string::npos) << l->text;
        }
    }
    // The viewer's bye reaches the host before the connection closes: not "connection lost".
    auto ended = host_task->events.until<host::event::SessionEnded>(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, host::SessionEndReason{host::end::Bye{core::net::DenyReason::UserEnded}});
}

TEST_F(RealHost, WrongPassword) {
    auto v = viewer("not-the-password");
    auto end = v->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Denied{core::net::DenyReason::WrongPassword}});
}

TEST_F(RealHost, ForcedRelaySessionWithVideo) {
    env.env.set("TAVRUNE_FORCE_WS_FALLBACK", "1");
    auto v = viewer(kUnattended);
    ASSERT_TRUE(v->events().until<ev::Connected>(15s));
    ASSERT_TRUE(v->events().until<ev::FrameReady>(10s));
    auto frame = v->slot()->take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->height, 120u);
    v->command(cmd::SendChat{"röle üzerinden"});
    auto chat = host_task->events.until<host::event::Chat>(10s);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, "röle üzerinden");
    v->command(cmd::Disconnect{});
    auto end = v->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    EXPECT_TRUE(host_task->events.until<host::event::SessionEnded>(10s));
}

// ---- sessions without a UDP path between the two sides ----

// WebRTC cannot connect and its checks go on (many retransmissions): the viewer's connect limit
// takes it to the relay, without TAVRUNE_FORCE_WS_FALLBACK, and the host follows.
TEST_F(RealHost, NoUdpPathTheLimitTakesTheViewerToTheRelay) {
    testsupport::UdpBlock block;
    if (!block.ok()) GTEST_SKIP() << block.why();
    env.env.set("ICE_MAX_REQ", "100");
    auto o = fast_options();
    o.timings.connect = 2s;
    auto v = viewer(kUnattended, o);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(expect_relay_session(*v, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, o.timings.connect);
}

// The checks give up (two requests each): the connection reports failed long before the viewer's
// limit, which takes it to the relay; the host, whose checks fail as well, waits for the viewer
// there instead of ending the session.
TEST_F(RealHost, NoUdpPathFailedChecksTakeBothSidesToTheRelay) {
    testsupport::UdpBlock block;
    if (!block.ok()) GTEST_SKIP() << block.why();
    env.env.set("ICE_MAX_REQ", "2");
    auto o = fast_options();
    o.timings.connect = 120s;  // never the reason here
    auto v = viewer(kUnattended, o);
    ASSERT_NO_FATAL_FAILURE(expect_relay_session(*v, 60s));
}

// A STUN server that never answers, with many retransmissions: neither side's gathering completes
// within its bound. Both go on with the candidates gathered so far, and the session reaches the
// relay instead of ending with "ICE gathering did not complete".
TEST_F(RealHost, SilentStunServerStillReachesTheRelay) {
    SilentUdpPort stun;
    ASSERT_NE(stun.port, 0);
    env.env.set("ICE_URLS", fmt::format("stun:127.0.0.1:{}", stun.port)).set("ICE_MAX_REQ", "40");
    env.env.set("TAVRUNE_FORCE_WS_FALLBACK", "1");
    host::MediaTimings t;
    t.gathering_wait = 1s;
    ASSERT_NO_FATAL_FAILURE(start_host(t));
    auto o = fast_options();
    o.timings.gathering = 1s;
    auto v = viewer(kUnattended, o);
    std::vector<ViewerEvent> before;
    ASSERT_TRUE(v->events().until<ev::Connected>(30s, &before));
    bool bound_logged = false;
    for (const auto& e : before) {
        if (auto* l = std::get_if<ev::Log>(&e)) bound_logged |= l->text.starts_with("ICE gathering not complete at its bound");
        EXPECT_FALSE(std::holds_alternative<ev::Ended>(e));
    }
    EXPECT_TRUE(bound_logged);
    ASSERT_TRUE(v->events().until<ev::FrameReady>(10s));
    v->command(cmd::Disconnect{});
    auto end = v->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    std::vector<host::HostEvent> host_events;
    ASSERT_TRUE(host_task->events.until<host::event::SessionEnded>(10s, &host_events));
    bool host_bound_logged = false;
    for (const auto& e : host_events) {
        if (auto* l = std::get_if<host::event::Log>(&e)) host_bound_logged |= l->text.starts_with("ICE gathering not complete at its bound");
    }
    EXPECT_TRUE(host_bound_logged);
}

}  // namespace
