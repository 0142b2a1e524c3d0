// Real host and viewer sessions on this machine, over WebRTC and over the relay.
// CTest runs each case in a process of its own; run by hand, use one case per run: the process's
// clipboard owner stays with the first X server that had a display's name.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/extras/clipboard.hpp"
#include "tests/e2e/session/loopback_only.hpp"
#include "tests/e2e/session/session_fixture.hpp"
#include "tools/demo/harness/png_writer.hpp"
#include "tools/demo/harness/time_scale.hpp"

// Last: Xlib's macros would break the headers above.
#include "tests/support/x_modes.hpp"

namespace e2e {
namespace {

namespace host = core::host;

std::string path_name(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::WebRtc ? "WebRtc" : "Relay";
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Text after "<prefix> ".
std::string after(const std::string& line, const std::string& prefix) { return line.substr(prefix.size() + 1); }

// What a step waits for at most (scaled): far past what it takes on a busy machine.
constexpr std::chrono::milliseconds kStep = 30s;

// Polls `done` every 50 ms until it holds or `limit` (scaled) has passed; asked once more at the end.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return testsupport::eventually(done, tools::demo::scaled(limit), 50ms);
}

// Where a bar's colour is off by more than the codec's error in a snapshot; empty when none is.
std::string bars_off(const core::record::RgbaFrame& frame) {
    std::string out;
    for (int bar = 0; bar < 8; ++bar) {
        const int x = bar * kWidth / 8 + kWidth / 16;
        const int y = kHeight / 8;
        const auto want = tools::demo::kBarColours[static_cast<std::size_t>(bar)];
        const std::size_t at = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4;
        const int got[3] = {frame.pixels[at], frame.pixels[at + 1], frame.pixels[at + 2]};
        const int expect[3] = {want.r, want.g, want.b};
        for (int c = 0; c < 3; ++c) {
            if (std::abs(got[c] - expect[c]) > 24) {
                out += fmt::format("bar {} is {},{},{} not {},{},{}; ", bar, got[0], got[1], got[2], want.r, want.g, want.b);
                break;
            }
        }
    }
    return out;
}

// Video frames the viewer reported decoding in its statistics lines from line `from` on.
int frames_reported(const tools::demo::ChildProcess& viewer, std::size_t from) {
    const auto lines = viewer.lines();
    int frames = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].starts_with("stats ")) frames += std::atoi(lines[i].c_str() + 6);
    }
    return frames;
}

// The clipboard text of another display, read by xclip.
std::optional<std::string> clipboard_of(const std::string& display) {
    const auto xclip = find_program("xclip");
    if (xclip.empty()) return std::nullopt;
    auto child = tools::demo::ChildProcess::spawn(xclip, {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, {{"DISPLAY", display}});
    if (!child) return std::nullopt;
    if ((*child)->wait_exit(kStep) != 0) return std::nullopt;
    std::string text;
    for (const auto& l : (*child)->lines()) text += (text.empty() ? "" : "\n") + l;
    return text;
}

// How many samples an independent demuxer (GStreamer's qtdemux) reads from an MP4 file.
std::optional<int> demuxed_samples(const std::filesystem::path& file) {
    const auto gst = find_program("gst-launch-1.0");
    if (gst.empty()) return std::nullopt;
    auto child = tools::demo::ChildProcess::spawn(
        gst, {"-v", "filesrc", "location=" + file.string(), "!", "qtdemux", "!", "video/x-h264", "!", "fakesink",
              "silent=false"});
    if (!child) return std::nullopt;
    const auto rc = (*child)->wait_exit(kStep);
    if (rc != 0) return std::nullopt;
    int n = 0;
    for (const auto& l : (*child)->lines()) {
        // fakesink announces every buffer it gets as its last message.
        if (l.find("last-message = chain") != std::string::npos) ++n;
    }
    return n;
}

class SessionTest : public testing::TestWithParam<Path> {};

TEST_P(SessionTest, ScreenInputChatClipboardFilesAndRecordingCross) {
    Session s(GetParam());
    ASSERT_TRUE(s.start_host()) << s.error;
    ASSERT_TRUE(s.start_viewer()) << s.error;
    ASSERT_TRUE(s.wait_first_frame()) << s.error;
    ASSERT_TRUE(s.host().events().wait_for<host::event::SessionStarted>(kStep));
    if (GetParam() == Path::Relay) {
        EXPECT_TRUE(s.viewer().wait_prefix("log WebRTC did not connect, using relay", 1s));
    } else {
        EXPECT_FALSE(s.viewer().wait_prefix("log WebRTC did not connect", 0ms));
    }

    // The picture: each bar's colour at the top, where the moving square never goes. The first key
    // frame is soft; the pictures after it sharpen, however long they take to come.
    const auto snap = s.root() / "snap.png";
    std::string off = "no snapshot";
    const bool sharp = within(kStep, [&] {
        if (!s.ask_viewer("snap " + snap.string(), "snap-")) return false;
        auto frame = tools::demo::read_png(snap);
        if (!frame) {
            off = frame.error().to_string();
            return false;
        }
        if (frame->width != static_cast<std::uint32_t>(kWidth) || frame->height != static_cast<std::uint32_t>(kHeight)) {
            off = fmt::format("a snapshot of {}x{}", frame->width, frame->height);
            return false;
        }
        off = bars_off(*frame);
        return off.empty();
    });
    EXPECT_TRUE(sharp) << "the viewer's picture never showed the bars: " << off;

    // Input: the viewer's pointer move lands on the host's screen (frame and screen are 1:1).
    s.viewer().write_line("move 123 234");
    std::optional<std::pair<int, int>> pointer;
    within(kStep, [&] {
        pointer = pointer_on(s.host_display());
        return pointer && *pointer == std::make_pair(123, 234);
    });
    EXPECT_EQ(pointer, std::make_pair(123, 234));

    // Chat both ways, with text outside ASCII.
    const std::string to_host = "merhaba çğışöü";
    s.viewer().write_line("chat " + to_host);
    auto chat = s.host().events().wait_for<host::event::Chat>(kStep);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, to_host);
    const std::string to_viewer = "görüşürüz";
    s.host().send(host::command::SendChat{to_viewer});
    auto chat_line = s.viewer().wait_prefix("chat ", kStep);
    ASSERT_TRUE(chat_line);
    EXPECT_EQ(after(*chat_line, "chat"), to_viewer);

    // Clipboard: a text copied on the viewer's display reaches the host's clipboard.
    const auto xclip = find_program("xclip");
    ASSERT_FALSE(xclip.empty()) << "xclip is needed";
    const std::string clip = "pano metni 42";
    {
        auto setter = tools::demo::ChildProcess::spawn(xclip, {"-selection", "clipboard", "-quiet", "-loops", "20"},
                                                       {{"DISPLAY", s.viewer_display()}});
        ASSERT_TRUE(setter);
        (*setter)->write_line(clip);
        (*setter)->close_input();
        std::optional<std::string> on_host;
        within(kStep, [&] {
            on_host = core::extras::read_clipboard_text();
            return on_host == clip + "\n";
        });
        EXPECT_EQ(on_host, clip + "\n");
        (*setter)->kill(SIGTERM);
    }
    // ... and one copied on the host's display reaches the viewer's.
    const std::string back = "geri gelen metin";
    std::thread(core::extras::write_clipboard_text, back).detach();
    std::optional<std::string> on_viewer;
    within(kStep, [&] {
        on_viewer = clipboard_of(s.viewer_display());
        return on_viewer == back;
    });
    EXPECT_EQ(on_viewer, back);

    // Files both ways, several chunks each.
    const auto up = s.root() / "to-host.bin";
    const std::string up_bytes = random_bytes(70'000, 1);
    testsupport::write_text(up, up_bytes);
    s.viewer().write_line("send-file " + up.string());
    auto received = s.host().events().wait_for<host::event::FileReceived>(kStep);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->path.filename(), "to-host.bin");
    EXPECT_EQ(testsupport::read_text(received->path), up_bytes);
    EXPECT_TRUE(s.viewer().wait_prefix("file-done ", kStep));

    const auto down = s.root() / "to-viewer.bin";
    const std::string down_bytes = random_bytes(50'000, 2);
    testsupport::write_text(down, down_bytes);
    s.host().send(host::command::SendFile{down});
    auto got_line = s.viewer().wait_prefix("file-received ", kStep);
    ASSERT_TRUE(got_line);
    const std::filesystem::path got_path = after(*got_line, "file-received");
    EXPECT_EQ(got_path.filename(), "to-viewer.bin");
    EXPECT_EQ(testsupport::read_text(got_path), down_bytes);
    EXPECT_TRUE(s.host().events().wait_for([](const host::HostEvent& e) {
        const auto* f = std::get_if<host::event::FileSent>(&e);
        return f && f->ok;
    }, kStep));

    // Recording with the host's consent; the file is a real MP4.
    const auto record_from = s.viewer().line_count();
    auto started = s.ask_viewer("record on", "record-started ", kStep);
    ASSERT_TRUE(started) << "no recording started";
    EXPECT_TRUE(s.host().events().wait_for<host::event::RecordRequested>(kStep));
    // Counted in frames, not seconds: on the relay nothing asks for an early key frame, so the file
    // starts at the next periodic one (two seconds' worth of frames at the host's 30 fps) and the
    // frames before it are not in the file.
    const int want_frames = (GetParam() == Path::Relay ? 60 : 0) + 45;
    EXPECT_TRUE(within(60s, [&] { return frames_reported(s.viewer(), record_from) >= want_frames; }))
        << "the viewer decoded " << frames_reported(s.viewer(), record_from) << " frames while recording, not "
        << want_frames;
    auto finished = s.ask_viewer("record off", "record-", kStep);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished->starts_with("record-finished ")) << *finished;
    const std::filesystem::path mp4 = after(*finished, "record-finished");
    EXPECT_EQ(mp4, after(*started, "record-started"));
    const auto samples = demuxed_samples(mp4);
    ASSERT_TRUE(samples) << "qtdemux could not read " << mp4;
    EXPECT_GE(*samples, 20) << "the frames after the first key frame";

    // The viewer leaves: the host ends the session and shows a new password.
    const auto before = s.host().events().size();
    s.viewer().write_line("quit");
    EXPECT_EQ(s.viewer().wait_exit(kStep), 0);
    ASSERT_TRUE(s.host().events().wait_for<host::event::SessionEnded>(kStep, before));
    auto pw = s.host().events().wait_for<host::event::Password>(kStep, before);
    ASSERT_TRUE(pw);
    EXPECT_NE(pw->text, s.first_password());
}

TEST_P(SessionTest, LostServerMidSession) {
    Session s(GetParam());
    ASSERT_TRUE(s.start_host()) << s.error;
    ASSERT_TRUE(s.start_viewer()) << s.error;
    ASSERT_TRUE(s.wait_first_frame()) << s.error;
    ASSERT_TRUE(s.host().events().wait_for<host::event::SessionStarted>(kStep));
    // Video is flowing before the server goes.
    ASSERT_TRUE(s.viewer().wait_line([](const std::string& l) { return l.starts_with("stats ") && !l.starts_with("stats 0 "); },
                                     kStep))
        << "no statistics with frames before the server went";

    const auto host_mark = s.host().events().size();
    const auto viewer_mark = s.viewer().line_count();
    EXPECT_GE(s.server().drop_all(), 2u);

    if (GetParam() == Path::WebRtc) {
        // Media and data channel need no signalling: video keeps coming, text still crosses.
        std::size_t at = viewer_mark;
        int streaming = 0;
        for (int i = 0; i < 3; ++i) {
            auto stats = s.viewer().wait_line([](const std::string& l) { return l.starts_with("stats "); }, kStep, at, &at);
            ASSERT_TRUE(stats) << "no statistics after the server went";
            ++at;
            if (std::stoi(after(*stats, "stats")) > 0) ++streaming;
        }
        EXPECT_GE(streaming, 2) << "frames per second stayed above 0";
        s.viewer().write_line("chat hâlâ buradayım");
        auto chat = s.host().events().wait_for<host::event::Chat>(kStep, host_mark);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->text, "hâlâ buradayım");
        EXPECT_FALSE(s.host().events().wait_for<host::event::SessionEnded>(0ms, host_mark));

        // The host does not wait for the session's end: it says the server is gone, then
        // registers again with the same ID while the session goes on.
        auto lost = s.host().events().wait_for<host::event::SignalError>(kStep, host_mark);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->text, "signal closed");
        auto back = s.host().wait_registered(kStep, host_mark);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->device_id, s.device_id());
        EXPECT_FALSE(s.host().events().wait_for<host::event::SessionEnded>(0ms, host_mark)) << "the session went on";
        auto stats = s.viewer().wait_line([](const std::string& l) { return l.starts_with("stats ") && !l.starts_with("stats 0 "); },
                                          kStep, s.viewer().line_count());
        EXPECT_TRUE(stats) << "frames after the host registered again";

        // After the session the host registers again, with the same ID.
        s.viewer().write_line("quit");
        EXPECT_EQ(s.viewer().wait_exit(kStep), 0);
        ASSERT_TRUE(s.host().events().wait_for<host::event::SessionEnded>(kStep, host_mark));
        auto again = s.host().wait_registered(kStep, host_mark);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->device_id, s.device_id());
    } else {
        // The relay lives in the signalling connection: both sessions end, neither hangs.
        auto ended = s.viewer().wait_prefix("ended ", kStep, viewer_mark);
        ASSERT_TRUE(ended);
        EXPECT_NE(*ended, "ended ended-here");
        EXPECT_TRUE(s.viewer().wait_exit(kStep));
        ASSERT_TRUE(s.host().events().wait_for<host::event::SessionEnded>(kStep, host_mark));
        auto again = s.host().wait_registered(kStep, host_mark);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->device_id, s.device_id());
    }
}

// The customer changes the screen's size during the session, down and up again: the host
// reopens its capture at the new size and the viewer's picture follows (the time it took is
// printed; the limit only bounds a hang). The last step only grows the screen, which the X
// capturer has to notice by itself.
TEST_P(SessionTest, ThePictureFollowsTheCustomersScreenWhenItChangesSize) {
    Session s(GetParam(), {1600, 1200});
    ASSERT_TRUE(s.start_host()) << s.error;
    // Kept open for the whole test: the modes it makes go with its connection.
    Display* display = XOpenDisplay(s.host_display().c_str());
    ASSERT_NE(display, nullptr);
    struct Closer {
        Display* d;
        ~Closer() { XCloseDisplay(d); }
    } closer{display};
    ASSERT_TRUE(testsupport::set_screen_mode(display, 1280, 1024));
    ASSERT_TRUE(s.start_viewer()) << s.error;
    ASSERT_TRUE(s.viewer().wait_prefix("frame 1280 1024", kStep)) << "the first picture is not the screen's size";

    struct Step {
        int w, h;
        std::string frame;  // what the viewer decodes: the screen fitted into 1920 x 1080
    };
    const Step steps[] = {{1600, 900, "frame 1600 900"}, {1024, 768, "frame 1024 768"}, {1600, 1200, "frame 1440 1080"}};
    for (const auto& step : steps) {
        const auto from = s.viewer().line_count();
        const auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(testsupport::set_screen_mode(display, step.w, step.h));
        ASSERT_TRUE(s.viewer().wait_prefix(step.frame, kStep, from))
            << "the viewer shows no " << step.w << "x" << step.h << " picture";
        std::fprintf(stderr, "%dx%d: the viewer's picture followed in %lld ms\n", step.w, step.h,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - changed)
                                                .count()));
    }
    // Pictures keep coming at the last size.
    const auto from = s.viewer().line_count();
    EXPECT_TRUE(s.viewer().wait_line([](const std::string& l) { return l.starts_with("stats ") && !l.starts_with("stats 0 "); },
                                     kStep, from));
    EXPECT_FALSE(s.viewer().wait_prefix("ended ", 0ms));
}

INSTANTIATE_TEST_SUITE_P(Paths, SessionTest, testing::Values(Path::WebRtc, Path::Relay), path_name);

// During a WebRTC session neither side holds a socket on any address but loopback: no candidate on
// the LAN, no router discovery.
TEST(SessionSockets, HostAndViewerStayOnLoopback) {
    std::fprintf(stderr, "network namespace of its own: %s\n", in_loopback_namespace() ? "yes" : "no (not root)");
    Session s(Path::WebRtc);
    ASSERT_TRUE(s.start_host()) << s.error;
    ASSERT_TRUE(s.start_viewer()) << s.error;
    ASSERT_TRUE(s.wait_first_frame()) << s.error;
    // Router discovery, when on, starts with the gathering and keeps its sockets for the session:
    // they are looked for once the session has reported its statistics twice.
    const auto from = s.viewer().line_count();
    std::size_t at = from;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(s.viewer().wait_line([](const std::string& l) { return l.starts_with("stats "); }, kStep, at, &at))
            << "no statistics from the viewer";
        ++at;
    }
    EXPECT_EQ(non_loopback_sockets(::getpid()), std::vector<std::string>{}) << "the host's";
    EXPECT_EQ(non_loopback_sockets(s.viewer().pid()), std::vector<std::string>{}) << "the viewer's";
}

TEST(SessionRefused, WrongPassword) {
    Session s(Path::WebRtc);
    ASSERT_TRUE(s.start_host()) << s.error;
    ASSERT_TRUE(s.start_viewer("wrongpass1")) << s.error;
    auto ended = s.viewer().wait_prefix("ended ", kStep);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "ended denied wrong_password");
    EXPECT_EQ(s.viewer().wait_exit(kStep), 3);
    EXPECT_FALSE(s.viewer().wait_prefix("frame ", 0ms));
    EXPECT_FALSE(s.host().events().wait_for<host::event::SessionStarted>(0ms));
    EXPECT_FALSE(s.host().events().wait_for<host::event::IncomingRequest>(0ms)) << "no consent question";
}

}  // namespace
}  // namespace e2e
