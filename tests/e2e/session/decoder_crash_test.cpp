// A host that sends the streams known to corrupt the decoder library's heap: the viewer's program
// survives them, over WebRTC and over the relay. The decoder process either dies of them (the
// session ends with "video decoder stopped") or decodes on (then the session goes on until the user
// leaves); either way the viewer process ends by itself, not by a signal, and the next session to
// the same host gets pictures again.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/session/session_fixture.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tests/record/encoder/h264_test_encoder.hpp"
#include "tests/record/encoder/stream_files.hpp"

namespace e2e {
namespace {

using Unit = std::vector<std::uint8_t>;

// The scripted screen. The first session gets the crash input from its start (the library breaks
// on it from a fresh decoder) and over and over, a unit every 40 ms, until the session stops the
// thread; every later session gets a normal moving picture. `hostile_sent` counts the crash units
// that went out.
core::host::CaptureStarter scripted_capture(std::vector<Unit> crash, std::shared_ptr<std::atomic<int>> hostile_sent) {
    auto sessions = std::make_shared<std::atomic<int>>(0);
    return [crash = std::move(crash), sessions, hostile_sent](const core::capture::LogSink&,
                                                              core::capture::VideoUnitSender units,
                                                              core::capture::SharedFlag stop,
                                                              core::capture::SharedFlag key_frame,
                                                              core::capture::SharedSettings) {
        const bool hostile = sessions->fetch_add(1) == 0;
        std::thread([hostile, crash, hostile_sent, units = std::move(units), stop, key_frame] {
            testsupport::H264TestEncoder enc(kWidth, kHeight);
            for (std::size_t i = 0; !stop->load() && units.receiver_alive(); ++i) {
                if (hostile) {
                    if (units.try_send(Unit(crash[i % crash.size()])) == core::async::TrySend::accepted) hostile_sent->fetch_add(1);
                } else {
                    const auto picture = testsupport::pattern_picture(kWidth, kHeight, static_cast<int>(i));
                    (void)units.try_send(enc.encode(picture, key_frame->exchange(false)));
                }
                std::this_thread::sleep_for(40ms);
            }
        }).detach();
    };
}

struct Case {
    const char* input;
    Path path;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.input << (c.path == Path::WebRtc ? " WebRTC" : " relay"); }

class DecoderCrash : public testing::TestWithParam<Case> {};

TEST_P(DecoderCrash, ViewerSurvivesAndTheNextSessionDecodes) {
    const auto [input, path] = GetParam();
    Session s(path);
    auto crash = testsupport::crash_input(input);
    std::erase_if(crash, [](const Unit& u) { return u.empty(); });  // the host never sends an empty unit
    auto sent = std::make_shared<std::atomic<int>>(0);
    s.capture = scripted_capture(std::move(crash), sent);
    ASSERT_TRUE(s.start_host()) << s.error;
    ASSERT_TRUE(s.start_viewer()) << s.error;
    ASSERT_TRUE(s.host().events().wait_for<core::host::event::SessionStarted>(30s));

    // The library's damage has shown within 13 s where it shows at all: about 20 units taken by the
    // session, which takes far fewer than the capture offers. The verdict waits for twice that
    // many to have gone out and the viewer to have reported twice after that, however long it takes.
    constexpr int kEnough = 40;
    std::optional<std::string> ended;
    std::optional<std::size_t> mark;
    const auto reports_since = [&](std::size_t from) {
        const auto lines = s.viewer().lines();
        return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                             [](const std::string& l) { return l.starts_with("stats "); });
    };
    const bool decided = testsupport::eventually(
        [&] {
            if ((ended = s.viewer().wait_prefix("ended ", 0ms))) return true;
            if (!mark && sent->load() >= kEnough) mark = s.viewer().line_count();
            return mark && reports_since(*mark) >= 2;
        },
        tools::demo::scaled(120s), 50ms);
    ASSERT_TRUE(decided) << sent->load() << " crash units went out, and the viewer neither ended nor reported twice after "
                         << kEnough;
    if (ended) {
        EXPECT_EQ(*ended, "ended failed video decoder stopped");
        EXPECT_EQ(s.viewer().wait_exit(30s), 3) << "the viewer program ends by itself, not by a signal";
    } else {
        // The decoder process took the input without dying: the viewer still runs its session.
        std::fprintf(stderr, "%s: the decoder went on decoding\n", input);
        const auto from = s.viewer().line_count();
        EXPECT_TRUE(s.viewer().wait_prefix("stats ", 30s, from)) << "the viewer is alive";
        s.viewer().write_line("quit");
        EXPECT_EQ(s.viewer().wait_exit(30s), 0);
        EXPECT_TRUE(s.viewer().wait_prefix("ended ended-here", 0ms, from));
    }

    // A new session to the same host starts a decoder of its own and shows the picture.
    ASSERT_TRUE(s.host().events().wait_for<core::host::event::SessionEnded>(30s));
    ASSERT_TRUE(s.host().events().wait_for<core::host::event::Password>(30s));
    ASSERT_TRUE(s.start_viewer(s.host().password())) << s.error;
    ASSERT_TRUE(s.wait_first_frame()) << s.error;
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = std::string(info.param.input).substr(0, std::string(info.param.input).find('.'));
    std::erase(name, '-');
    return name + (info.param.path == Path::WebRtc ? "WebRtc" : "Relay");
}

INSTANTIATE_TEST_SUITE_P(Inputs, DecoderCrash,
                         testing::Values(Case{"crash-main-000.bin", Path::WebRtc}, Case{"crash-main-000.bin", Path::Relay},
                                         Case{"crash-sec1-001.bin", Path::WebRtc}, Case{"crash-sec1-001.bin", Path::Relay}),
                         case_name);

}  // namespace
}  // namespace e2e
