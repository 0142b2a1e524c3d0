// A host that sends the streams known to corrupt the decoder library's heap: the viewer's program
// survives them, over WebRTC and over the relay. The decoder process either dies of them (the
// session ends with "video decoder stopped"), takes them without a picture (the session ends as
// one without video) or decodes on (then the session goes on until the user leaves); either way the
// viewer process ends by itself, not by a signal, and the next session to the same host gets
// pictures again. Then decoders that misbehave as a taken-over one would (tests/record/stand_in).
#include <atomic>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string_view>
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

    // A decoder that takes the input without giving a picture ends the session as one without video
    // (WebRTC hands over to the relay after 8 s, which gives up 8 s later). The library's damage
    // has shown within 13 s where it shows at all: about 20 units taken by the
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
        EXPECT_TRUE(*ended == "ended failed video decoder stopped" || *ended == "ended failed no video decoded") << *ended;
        EXPECT_EQ(s.viewer().wait_exit(30s), 3) << "the viewer program ends by itself, not by a signal";
    } else {
        // The decoder process took the input without dying: the viewer still runs its session.
        std::fprintf(stderr, "%s: the decoder went on decoding\n", input);
        const auto from = s.viewer().line_count();
        EXPECT_TRUE(s.viewer().wait_prefix("stats ", 30s, from)) << "the viewer is alive";
        s.viewer().write_line("quit");
        const auto code = s.viewer().wait_exit(30s);
        // A decoder that gives no picture may have ended the session as one without video just before.
        const auto end = s.viewer().wait_prefix("ended ", 0ms, from);
        ASSERT_TRUE(end);
        if (*end == "ended failed no video decoded") {
            EXPECT_EQ(code, 3);
        } else {
            EXPECT_EQ(*end, "ended ended-here");
            EXPECT_EQ(code, 0);
        }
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

// ---- decoders that misbehave as a taken-over one would, in the real viewer program ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct StandIn {
    const char* decoder;  // a stand-in's behaviour, or a program that is not there
    Path path;
    const char* end;       // the viewer's last line
    const char* log;       // how its one log line about the decoder starts
};

void PrintTo(const StandIn& c, std::ostream* os) { *os << c.decoder << (c.path == Path::WebRtc ? " WebRTC" : " relay"); }

std::string decoder_path(const char* decoder) {
    if (std::string_view(decoder) == "missing") return "/nonexistent/tavrune-video-decoder";
    return std::string(TAVRUNE_STAND_IN_DECODERS) + "/tavrune-stand-in-decoder-" + decoder;
}

// The largest resident size the child has had, in KiB (0 when it cannot be read).
std::uint64_t peak_resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0;
}

class StandInDecoder : public testing::TestWithParam<StandIn> {};

// The session ends by itself with its failure and one log line that says what failed; the viewer
// never shows a picture it was not sent and never grows by one of 8192 x 8192.
TEST_P(StandInDecoder, TheViewerEndsTheSessionAndStaysSmall) {
    const StandIn c = GetParam();
    if (kSanitized && std::string_view(c.decoder) == "hog") GTEST_SKIP() << "no address-space limit under a sanitizer";
    Session s(c.path);
    s.viewer_args = {"--decoder", decoder_path(c.decoder)};
    ASSERT_TRUE(s.start_host()) << s.error;
    ASSERT_TRUE(s.start_viewer()) << s.error;
    std::atomic<std::uint64_t> peak{0};
    const pid_t viewer_pid = s.viewer().pid();
    s.viewer().on_line([&](const std::string& l) {
        std::fprintf(stderr, "[viewer] %s\n", l.c_str());
        if (l.starts_with("stats ")) peak = std::max(peak.load(), peak_resident_kib(viewer_pid));
    });
    // WebRTC gives up on video after 8 s and the relay after 8 s more.
    const auto ended = s.viewer().wait_prefix("ended ", 60s);
    ASSERT_TRUE(ended) << "the session did not end";
    EXPECT_EQ(*ended, c.end);
    EXPECT_EQ(s.viewer().wait_exit(10s), 3) << "the viewer program ends by itself, not by a signal";
    // The viewer's bye ends the host's session at once: a reconnect finds it free, not busy.
    const auto host_end = s.host().events().wait_for<core::host::event::SessionEnded>(tools::demo::scaled(5s));
    ASSERT_TRUE(host_end) << "the host still holds the session";
    EXPECT_EQ(host_end->reason, core::host::SessionEndReason{core::host::end::Bye{core::net::DenyReason::UserEnded}})
        << tools::demo::describe(core::host::HostEvent{*host_end});
    std::vector<std::string> about_the_decoder;
    for (const auto& l : s.viewer().lines()) {
        EXPECT_FALSE(l.starts_with("frame ")) << "a picture was shown: " << l;
        if (l.starts_with("stats ")) {
            EXPECT_TRUE(l.find(" 8192 ") == std::string::npos) << l;
        }
        if (l.starts_with("log video decoder") || l.find("nothing decoded") != std::string::npos) about_the_decoder.push_back(l);
    }
    ASSERT_EQ(about_the_decoder.size(), 1u) << "one log line says what failed";
    EXPECT_TRUE(about_the_decoder[0].starts_with(c.log)) << about_the_decoder[0];
    std::fprintf(stderr, "%s: the viewer's peak resident size %llu KiB\n", c.decoder,
                 static_cast<unsigned long long>(peak.load()));
    if (!kSanitized) {
        // One picture of 8192 x 8192 alone is 256 MiB of RGBA.
        EXPECT_LT(peak.load(), 256u * 1024) << "KiB at the viewer's peak";
    }
}

std::string stand_in_name(const testing::TestParamInfo<StandIn>& info) {
    std::string name = info.param.decoder;
    std::erase(name, '-');
    return name + (info.param.path == Path::WebRtc ? "WebRtc" : "Relay");
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, StandInDecoder,
    testing::Values(
        StandIn{"too-large", Path::WebRtc, "ended failed no video decoded", "log relay (443 fallback): nothing decoded"},
        StandIn{"too-large", Path::Relay, "ended failed no video decoded", "log relay (443 fallback): nothing decoded"},
        StandIn{"hog", Path::WebRtc, "ended failed video decoder stopped", "log video decoder stopped: "},
        StandIn{"hog", Path::Relay, "ended failed video decoder stopped", "log video decoder stopped: "},
        StandIn{"unasked", Path::WebRtc, "ended failed video decoder stopped", "log video decoder stopped: "},
        StandIn{"unasked", Path::Relay, "ended failed video decoder stopped", "log video decoder stopped: "},
        StandIn{"missing", Path::WebRtc, "ended failed decoder unavailable", "log video decoder could not start: "},
        StandIn{"missing", Path::Relay, "ended failed decoder unavailable", "log video decoder could not start: "}),
    stand_in_name);

}  // namespace
}  // namespace e2e
