// Whole sessions against the real host task with its media session (the screen played by a test
// encoder, so no display is needed). The WebRTC case stays disabled: now and then the host reports
// SessionEnded only after its disconnected limit, not on the viewer's bye; run it with
// --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <thread>

#include "core/host/host_task.hpp"
#include "core/host/media_session.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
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

    void SetUp() override {
        ASSERT_TRUE(server.start());
        host::HostConfig config{server.url(), env.key_path("host.key"), kUnattended};
        host::HostRunOptions options;
        host::MediaOptions media;
        media.start_capture = test_capture;
        media.monitors = [] { return std::vector<core::extras::Monitor>{{0, 0, 160, 120, true}}; };
        media.timings.relay_pause = 100ms;
        options.media_session = host::host_media_session(media);
        host_task = std::make_unique<hosttest::HostRun>(rt, config, options);
        host_id = host_task->wait_registered();
        ASSERT_FALSE(host_id.empty());
    }
    std::unique_ptr<ViewerRun> viewer(const std::string& password) {
        return std::make_unique<ViewerRun>(rt, viewer_config(env, server.url(), host_id, password));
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

}  // namespace
