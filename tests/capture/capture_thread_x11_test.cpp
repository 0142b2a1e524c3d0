// The capture thread started the way a session starts it, against a private X server.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/capture/capture_thread.hpp"
#include "tests/capture/h264_probe.hpp"
#include "tests/capture/x_screen.hpp"
#include "tests/support/test_support.hpp"

namespace core::capture {
namespace {

using namespace std::chrono_literals;

// Collects the event texts a capture thread reports. The sink captures `this`, so an Events object
// must outlive whatever holds its sink. The mutex is there because the sink may be called from the
// capture thread while the test reads the list.
struct Events {
    std::mutex m;
    std::vector<std::string> list;
    LogSink sink() {
        return [this](std::string e) {
            std::lock_guard lock(m);
            list.push_back(std::move(e));
        };
    }
};

// Waits (up to `limit`) for the next unit; none when the channel closed or time ran out.
std::optional<VideoUnit> next_unit(VideoUnitReceiver& rx, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Receiving comes before the closed check, so a unit still queued is handed out even when
        // closed() already reports true.
        if (auto u = rx.try_recv()) return u;
        if (rx.closed()) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

TEST(CaptureThreadOnX, StreamsDecodableVideoHonoursKeyFrameRequestsAndStops) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    // TAVRUNE_CAPTURE is unset so that a value inherited from the caller's environment cannot
    // select another capturer; the log check at the end expects xshm.
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string()).unset("TAVRUNE_CAPTURE");
    captest::XScreen screen(320, 240);
    ASSERT_TRUE(screen.ok());
    screen.paint_pattern();
    captest::DesktopScope desk(screen.name());

    auto [tx, rx] = make_video_units();
    auto stop = make_flag();
    auto key = make_flag();
    auto settings = make_session_settings();
    Events events;
    // The sender is moved in and the test keeps none, so a closed receiver later tells that the
    // capture side let go of it.
    start_capture_thread(events.sink(), std::move(tx), stop, key, settings);

    captest::Decoder dec;
    for (int i = 0; i < 4; ++i) {
        auto u = next_unit(rx);
        ASSERT_TRUE(u.has_value()) << "unit " << i;
        // Only unit 0 may be an IDR. The later units lean on earlier pictures, so one decoder
        // takes them all in order.
        EXPECT_EQ(captest::is_idr(*u), i == 0) << i;
        EXPECT_EQ(dec.decode(*u), (std::optional<std::pair<int, int>>{{320, 240}})) << i;
    }
    key->store(true);
    bool saw_idr = false;
    for (int i = 0; i < 3 && !saw_idr; ++i) {  // a unit or two may already be queued
        auto u = next_unit(rx);
        ASSERT_TRUE(u.has_value());
        saw_idr = captest::is_idr(*u);
        // Units that come before the requested key frame are decoded as well, which keeps the
        // decoder's reference pictures complete.
        EXPECT_TRUE(dec.decode(*u).has_value());
    }
    EXPECT_TRUE(saw_idr);

    stop->store(true);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!rx.closed() && std::chrono::steady_clock::now() < end) {
        // Leftover units are taken and dropped while waiting, so the result does not depend on
        // whether a full or non-empty queue delays closing.
        rx.try_recv();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(rx.closed());
    {
        std::lock_guard lock(events.m);
        EXPECT_TRUE(events.list.empty());
    }
    EXPECT_NE(testsupport::read_text(tmp.path() / "tavrune.log").find("[capture] using xshm at 320x240"),
              std::string::npos);
}

TEST(CaptureThreadOnX, WithoutADisplayNoThreadStartsAndTheQueueCloses) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    env.set("TAVRUNE_CONFIG_DIR", tmp.path().string());
    captest::DesktopScope desk("");
    desk.none();
    auto [tx, rx] = make_video_units();
    Events events;
    start_capture_thread(events.sink(), std::move(tx), make_flag(), make_flag(), make_session_settings());
    // The event is compared right after the call, with no waiting: the failure has to be reported
    // before start_capture_thread returns.
    EXPECT_EQ(events.list, (std::vector<std::string>{"capture unavailable: no monitor found"}));
    EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace core::capture
