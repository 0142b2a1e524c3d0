// The relay session: reassembly and its gap rules, the unit queue, and whole sessions with the
// host played over the local signalling server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "core/viewer/relay_session.hpp"
#include "core/viewer/viewer_wait.hpp"
#include "tests/viewer/viewer_harness.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace viewertest;
namespace ev = core::viewer::event;
namespace cmd = core::viewer::command;
namespace vend = core::viewer::end;
namespace pr = proto::relay;
using Bytes = std::vector<std::uint8_t>;
using core::viewer::RelayVideo;

// Children of this process by their short name (/proc/<pid>/comm), zombies included.
std::vector<pid_t> child_processes_named(const std::string& comm) {
    std::vector<pid_t> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = testsupport::read_text(e.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
    }
    return out;
}

const Bytes kIdrUnit = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kPlainUnit = {0, 0, 0, 1, 0x41, 0x9a, 0x02};

pr::RelayFrame piece(pr::RelayFrameKind kind, Bytes payload, std::uint64_t gap = 0) {
    return pr::RelayFrame{std::move(payload), gap, kind};
}

struct Reassembly {
    RelayVideo video;
    std::atomic<std::uint64_t> bytes{0};
    std::vector<Bytes> offered;
    bool accept = true;

    // Returns whether a key frame was asked for.
    bool feed(const pr::RelayFrame& f) {
        const bool gap = core::viewer::relay_note_gap(video, f.gap);
        if (f.kind != pr::RelayFrameKind::VideoPart && f.kind != pr::RelayFrameKind::VideoLast) return false;
        return core::viewer::relay_video_piece(video, f, gap, bytes, [this](Bytes unit) {
            if (!accept) return false;
            offered.push_back(std::move(unit));
            return true;
        });
    }
};

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(RelayReassembly, PiecesMakeOneUnit) {
    Reassembly r;
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoPart, slice(kIdrUnit, 0, 3))));
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoPart, slice(kIdrUnit, 3, 5))));
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoLast, slice(kIdrUnit, 5, 7))));
    ASSERT_EQ(r.offered.size(), 1u);
    EXPECT_EQ(r.offered[0], kIdrUnit);
    EXPECT_EQ(r.bytes.load(), kIdrUnit.size());
    EXPECT_TRUE(r.video.buffer.empty());
}

TEST(RelayReassembly, GapDiscardsUntilAKeyFrame) {
    Reassembly r;
    r.feed(piece(pr::RelayFrameKind::VideoPart, slice(kPlainUnit, 0, 4)));
    // A piece went missing: the partial unit and this one are lost, a key frame is asked for.
    EXPECT_TRUE(r.feed(piece(pr::RelayFrameKind::VideoLast, slice(kPlainUnit, 4, 7), 1)));
    EXPECT_TRUE(r.offered.empty());
    EXPECT_TRUE(r.video.awaiting_key_frame);
    EXPECT_FALSE(r.video.dropping);
    // A whole unit without IDR is dropped silently.
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoLast, kPlainUnit)));
    EXPECT_TRUE(r.offered.empty());
    // The key frame is decoded again, and so is what follows it.
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoLast, kIdrUnit)));
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoLast, kPlainUnit)));
    ASSERT_EQ(r.offered.size(), 2u);
    EXPECT_EQ(r.offered[0], kIdrUnit);
    EXPECT_FALSE(r.video.awaiting_key_frame);
    // Every piece counts, also the discarded ones.
    EXPECT_EQ(r.bytes.load(), 4 + 3 + 3 * 7u);
}

TEST(RelayReassembly, GapOnATextFrameDropsThePartialUnit) {
    Reassembly r;
    r.feed(piece(pr::RelayFrameKind::VideoPart, slice(kIdrUnit, 0, 4)));
    r.feed(piece(pr::RelayFrameKind::Text, {'{', '}'}, 2));
    // The rest of the unit must not be glued onto its lost middle.
    EXPECT_TRUE(r.feed(piece(pr::RelayFrameKind::VideoLast, slice(kIdrUnit, 4, 7))));
    EXPECT_TRUE(r.offered.empty());
    EXPECT_TRUE(r.video.awaiting_key_frame);
}

TEST(RelayReassembly, SixteenMebibytesIsTheLargestUnit) {
    struct Case {
        std::size_t size;
        bool kept;
    };
    for (const auto& c : {Case{16 * 1024, true}, Case{16 * 1024 + 1, false}}) {
        Reassembly r;
        r.video.max_unit = 16 * 1024;  // the same rule as the 16 MiB default, on a smaller buffer
        Bytes big(c.size, 0);
        std::copy(kIdrUnit.begin(), kIdrUnit.end(), big.begin());
        r.feed(piece(pr::RelayFrameKind::VideoPart, slice(big, 0, c.size - 1)));
        const bool idr = r.feed(piece(pr::RelayFrameKind::VideoLast, slice(big, c.size - 1, c.size)));
        EXPECT_EQ(r.offered.size(), c.kept ? 1u : 0u) << c.size;
        EXPECT_EQ(idr, !c.kept) << c.size;
    }
    EXPECT_EQ(core::viewer::kMaxRelayUnitBytes, 16'777'216u);
}

TEST(RelayReassembly, RefusedUnitAsksForAKeyFrame) {
    Reassembly r;
    r.accept = false;
    EXPECT_TRUE(r.feed(piece(pr::RelayFrameKind::VideoLast, kIdrUnit)));
    EXPECT_TRUE(r.video.awaiting_key_frame);
    r.accept = true;
    EXPECT_FALSE(r.feed(piece(pr::RelayFrameKind::VideoLast, kPlainUnit)));
    EXPECT_TRUE(r.offered.empty());
}

TEST(RelayUnitQueue, FifthUnitIsRefusedAndCloseDrains) {
    core::viewer::RelayUnitQueue q;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.try_push(Bytes{static_cast<std::uint8_t>(i)}));
    EXPECT_FALSE(q.try_push(Bytes{9}));
    q.close();
    EXPECT_FALSE(q.try_push(Bytes{9}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.pop(), Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_FALSE(q.pop().has_value());
}

TEST(RelayUnitQueue, GoneConsumerRefuses) {
    core::viewer::RelayUnitQueue q;
    q.consumer_ended();
    EXPECT_FALSE(q.try_push(Bytes{1}));
}

// ---- whole relay sessions ----

struct RelaySession : ::testing::Test {
    ViewerEnv env;
    core::async::Runtime rt;
    tools::signal_server::SignalServer server;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<HostPeer> host_peer;
    std::unique_ptr<ViewerRun> viewer;
    std::optional<Pairing> pairing;

    void SetUp() override {
        env.env.set("TAVRUNE_FORCE_WS_FALLBACK", "");
        ASSERT_TRUE(server.start());
        host = std::make_unique<TestHost>(rt, server.url(), env.key_path("host.key"));
    }
    // Pairs, answers the offer and takes the viewer's relay Hello.
    void reach_relay(core::viewer::ViewerOptions options = fast_options(),
                     std::shared_ptr<core::extras::IncomingQuota> file_quota = nullptr) {
        auto config = viewer_config(env, server.url(), host->id(), "parola12");
        config.file_quota = std::move(file_quota);
        viewer = std::make_unique<ViewerRun>(rt, std::move(config), options);
        pairing = admit(*host, "parola12");
        ASSERT_TRUE(pairing);
        auto offer = host->expect_offer(*pairing);
        ASSERT_TRUE(offer);
        host_peer = std::make_unique<HostPeer>(rt);
        auto answer = host_peer->answer(*offer);
        ASSERT_TRUE(answer);
        host->send_answer(*pairing, *answer);
        host->start_relay(*pairing);
        auto hello = host->next_relay();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->kind, pr::RelayFrameKind::Hello);
        EXPECT_EQ(hello->gap, 0u);
    }
    void send_unit(const Bytes& unit, std::size_t piece_size = 700) {
        for (std::size_t at = 0; at < unit.size(); at += piece_size) {
            const std::size_t end = std::min(unit.size(), at + piece_size);
            host->send_relay_raw(end == unit.size() ? pr::RelayFrameKind::VideoLast : pr::RelayFrameKind::VideoPart,
                                 slice(unit, at, end));
        }
    }
    bool host_saw_bye(const std::string& text) {
        return server.wait_seen([&](const std::vector<tools::signal_server::SeenMsg>& seen) {
            for (const auto& m : seen) {
                if (m.tag == "bye" && m.text == text) return true;
            }
            return false;
        }, 3s);
    }
};

TEST_F(RelaySession, CarriesTextsVideoAndEndsHere) {
    reach_relay();
    host->send_relay(pr::RelayFrameKind::Hello, "");
    std::vector<ViewerEvent> before;
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s, &before));
    auto log = viewer->events().until<ev::Log>(5s);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->text, "relay (443 fallback) connected");
    bool fallback_logged = false;
    for (const auto& e : before) {
        if (auto* l = std::get_if<ev::Log>(&e)) fallback_logged |= l->text == "WebRTC did not connect, using relay (443 fallback)";
    }
    EXPECT_TRUE(fallback_logged);

    // Pings start at once; a chat text reaches the GUI.
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t.starts_with(R"({"t":"ping","ts":)"); }));
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"chat","text":"röle"})");
    auto chat = viewer->events().until<ev::Chat>(5s);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, "röle");

    // A foreign session's bye does not end this one.
    ASSERT_TRUE(server.send_raw(pairing->viewer_id, R"({"t":"bye","session_id":"another","reason":"denied"})"));

    // Video: decoded on the decode thread and delivered into the slot.
    const auto units = encoded_units(3);
    for (const auto& u : units) send_unit(u);
    ASSERT_TRUE(viewer->events().until<ev::FrameReady>(5s));
    EXPECT_TRUE(viewer->slot()->take().has_value());

    // A lost frame before a piece: the unit is dropped and a key frame requested.
    host->skip_relay_seq();
    send_unit(units[1]);
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"idr"})"; }));

    // Input goes as a Text frame.
    viewer->command(cmd::Input{core::extras::Wheel{-3}});
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"wheel","dy":-3})"; }));

    // The relay loop has a fresh context: file ids start at 1 again.
    const auto file = env.dir.path() / "kayit.txt";
    testsupport::write_text(file, "relay file");
    viewer->command(cmd::SendFile{file});
    EXPECT_TRUE(host->relay_text_until(
        [](const std::string& t) { return t == R"({"t":"fopen","id":1,"name":"kayit.txt","size":10})"; }));
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"fend","id":1})"; }));

    viewer->command(cmd::Disconnect{});
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"bye"})"; }));
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    EXPECT_TRUE(host_saw_bye(fmt::format(R"({{"t":"bye","session_id":"{}","reason":"user_ended"}})", pairing->session_id)));
}

// The decode thread's decoder process dies under the session: the next unit finds it gone and the
// session ends through its usual end, with the decoder's message.
TEST_F(RelaySession, DeadDecoderEndsTheSession) {
    reach_relay();
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    const auto units = encoded_units(4);
    send_unit(units[0]);
    ASSERT_TRUE(viewer->events().until<ev::FrameReady>(5s));
    const auto decoders = child_processes_named("tavrune-video-d");
    ASSERT_EQ(decoders.size(), 1u) << "one decoder process for the session";
    ::kill(decoders[0], SIGKILL);
    for (std::size_t i = 1; i < units.size(); ++i) send_unit(units[i]);
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"video decoder stopped"}});
    EXPECT_TRUE(child_processes_named("tavrune-video-d").empty()) << "reaped";
    // The host is told, so that a reconnect does not find it busy with this session.
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"bye"})"; }));
    EXPECT_TRUE(host_saw_bye(fmt::format(R"({{"t":"bye","session_id":"{}","reason":"user_ended"}})", pairing->session_id)));
}

// A host whose units never give a picture (a decoder that takes them and decodes nothing):
// units keep coming, so the host is not silent, but the session ends as one without video
// instead of waiting with no picture for ever.
TEST_F(RelaySession, UnitsThatGiveNoPictureEndTheSessionAsNoVideo) {
    auto options = fast_options();
    options.timings.relay_no_video = 1500ms;
    reach_relay(options);
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread units([&] {
        // Key-frame slices of nothing: they go to the decoder, which gives no picture.
        while (!stop) {
            send_unit(kIdrUnit);
            std::this_thread::sleep_for(40ms);
        }
    });
    std::vector<ViewerEvent> before;
    auto end = viewer->wait_end(20s, &before);
    stop = true;
    units.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{core::viewer::kNoVideoDecoded}});
    EXPECT_GT(std::chrono::steady_clock::now() - started, options.timings.relay_no_video);
    EXPECT_TRUE(host_saw_bye(fmt::format(R"({{"t":"bye","session_id":"{}","reason":"user_ended"}})", pairing->session_id)));
    const auto lines = std::count_if(before.begin(), before.end(), [](const ViewerEvent& e) {
        const auto* l = std::get_if<ev::Log>(&e);
        return l && l->text.find("nothing decoded") != std::string::npos;
    });
    EXPECT_EQ(lines, 1);
}

// A host whose capture could not be opened answers on the relay but sends no video unit at all:
// its session goes on without a picture, with chat and files, past the no-video limit.
TEST_F(RelaySession, AHostWithoutVideoKeepsItsSessionWithChatAndFiles) {
    auto options = fast_options();
    options.timings.relay_no_video = 1000ms;
    reach_relay(options);
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));

    // The host answers every ping, as a host does, and nothing else.
    std::atomic<bool> stop{false};
    std::atomic<int> pongs{0};
    std::thread answering([&] {
        while (!stop) {
            auto frame = host->next_relay(200ms);
            if (!frame || frame->kind != pr::RelayFrameKind::Text) continue;
            const std::string text(frame->payload.begin(), frame->payload.end());
            auto control = core::extras::decode_control(text);
            if (!control) continue;
            if (const auto* ping = std::get_if<core::extras::Ping>(&*control)) {
                host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"pong","ts":{}}})", ping->ts));
                ++pongs;
            }
        }
    });
    std::vector<ViewerEvent> before;
    const auto end = viewer->wait_end(3 * options.timings.relay_no_video, &before);
    stop = true;
    answering.join();
    ASSERT_FALSE(end) << "the session ended without a picture: " << core::viewer::viewer_end_message(*end);
    EXPECT_GT(pongs.load(), 0);
    for (const auto& e : before) {
        if (const auto* l = std::get_if<ev::Log>(&e)) {
            EXPECT_EQ(l->text.find("nothing decoded"), std::string::npos) << l->text;
        }
    }

    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"chat","text":"görüntü yok ama buradayım"})");
    auto chat = viewer->events().until<ev::Chat>(5s);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, "görüntü yok ama buradayım");
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"fopen","id":7,"name":"rapor.txt","size":5})");
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"fdata","id":7,"data":"cmFwb3I="})");
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"fend","id":7})");
    auto received = viewer->events().until<ev::FileReceived>(5s);
    ASSERT_TRUE(received);
    EXPECT_EQ(testsupport::read_text(received->path), "rapor");

    viewer->command(cmd::Disconnect{});
    auto ended = viewer->wait_end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ViewerEnd{vend::EndedHere{}});
}

// The decoder program cannot be started: the session ends with one failure text and one log line
// that says what failed.
TEST_F(RelaySession, ADecoderThatCannotStartEndsTheSessionWithItsReason) {
    auto options = fast_options();
    options.decoder.program = "/nonexistent/tavrune-video-decoder";
    reach_relay(options);
    host->send_relay(pr::RelayFrameKind::Hello, "");
    std::vector<ViewerEvent> before;
    auto end = viewer->wait_end(20s, &before);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"decoder unavailable"}});
    std::vector<std::string> lines;
    for (const auto& e : before) {
        const auto* l = std::get_if<ev::Log>(&e);
        if (l && l->text.find("decoder") != std::string::npos) lines.push_back(l->text);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("video decoder could not start: ")) << lines[0];
    EXPECT_NE(lines[0].find("/nonexistent/tavrune-video-decoder"), std::string::npos) << lines[0];
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"bye"})"; }));
    EXPECT_TRUE(host_saw_bye(fmt::format(R"({{"t":"bye","session_id":"{}","reason":"user_ended"}})", pairing->session_id)));
}

// A scripted host that answers "record consent ok" without being asked, 51 times: no recording.
// Asked once, two answers give one recording.
TEST_F(RelaySession, RecordConsentStartsARecordingOnlyWhenAsked) {
    reach_relay();
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    const auto folder = env.profile() / "Videos" / "Tavrune";
    const auto recordings = [&] {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    const auto count_started = [](const std::vector<ViewerEvent>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const ViewerEvent& e) { return std::holds_alternative<ev::RecordStarted>(e); });
    };

    for (int i = 0; i < 51; ++i) host->send_relay(pr::RelayFrameKind::Text, R"({"t":"rok","ok":true})");
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"chat","text":"sonra"})");
    std::vector<ViewerEvent> before;
    ASSERT_TRUE(viewer->events().until<ev::Chat>(5s, &before));
    EXPECT_EQ(count_started(before), 0);
    EXPECT_EQ(recordings(), 0u);

    viewer->command(cmd::SetRecording{true});
    EXPECT_TRUE(host->relay_text_until([](const std::string& t) { return t == R"({"t":"rreq"})"; }));
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"rok","ok":true})");
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"rok","ok":true})");
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"chat","text":"bitti"})");
    before.clear();
    ASSERT_TRUE(viewer->events().until<ev::Chat>(5s, &before));
    EXPECT_EQ(count_started(before), 1);
    EXPECT_EQ(recordings(), 1u);

    viewer->command(cmd::Disconnect{});
    before.clear();
    auto end = viewer->wait_end(20s, &before);
    ASSERT_TRUE(end);
    EXPECT_EQ(std::count_if(before.begin(), before.end(),
                            [](const ViewerEvent& e) { return std::holds_alternative<ev::RecordFinished>(e); }),
              1);
}

// A scripted host pushes 3,000 files as fast as it can: every one is stored and answered, the GUI
// gets rows for the first four and one FileBurst for the rest. The burst's gap is made longer than
// the test, so how fast this machine stores the files cannot split it; the burst is then reported
// when the session ends.
TEST_F(RelaySession, AHostPushingFilesWithoutLimitGetsOneLineForTheBurst) {
    // Room beyond a session's allowance of files: this is about how a burst is shown.
    auto options = fast_options();
    options.context.file_quota = std::make_shared<core::extras::IncomingQuota>(core::extras::IncomingQuota{.max_files = 10'000});
    options.context.file_burst_gap = std::chrono::hours(1);
    reach_relay(options);
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    constexpr int kFiles = 3000;
    for (int i = 1; i <= kFiles; ++i) {
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fopen","id":{},"name":"f{}.txt","size":1}})", i % 4 + 1, i));
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fdata","id":{},"data":"YQ=="}})", i % 4 + 1));
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fend","id":{}}})", i % 4 + 1));
    }
    std::size_t acks = 0;
    EXPECT_TRUE(host->relay_text_until([&](const std::string& t) {
        if (t.starts_with(R"({"t":"fack")") && t.find(R"("ok":true)") != std::string::npos) ++acks;
        return acks == kFiles;
    }, 60s)) << acks << " answers";

    viewer->command(cmd::Disconnect{});
    std::vector<ViewerEvent> events;
    ASSERT_TRUE(viewer->wait_end(20s, &events));
    std::vector<ev::FileBurst> bursts;
    std::size_t rows = 0;
    for (const auto& e : events) {
        if (const auto* b = std::get_if<ev::FileBurst>(&e)) bursts.push_back(*b);
        if (std::holds_alternative<ev::FileIncoming>(e)) {
            EXPECT_TRUE(bursts.empty()) << "a row after the burst's line";
            ++rows;
        }
    }
    EXPECT_EQ(rows, 4u);
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].received, kFiles - 4u);
    EXPECT_EQ(bursts[0].failed, 0u);
    std::size_t stored = 0;
    for (const auto& f : std::filesystem::directory_iterator(bursts[0].folder)) stored += f.is_regular_file();
    EXPECT_EQ(stored, std::size_t{kFiles});
}

// The same host over the relay with the session's own allowance: 1,000 files stay, the rest is
// refused with one line in the session.
TEST_F(RelaySession, AHostPushingPastTheSessionsAllowanceIsRefusedWithOneLine) {
    reach_relay();
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    constexpr std::uint64_t kFiles = 3000;
    for (std::uint64_t i = 1; i <= kFiles; ++i) {
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fopen","id":{},"name":"f{}.txt","size":1}})", i % 4 + 1, i));
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fdata","id":{},"data":"YQ=="}})", i % 4 + 1));
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fend","id":{}}})", i % 4 + 1));
    }
    const std::string refusal = std::string(R"("ok":false,"msg":")") + std::string(core::extras::kSessionFileLimitText);
    std::uint64_t accepted = 0, refused = 0;
    EXPECT_TRUE(host->relay_text_until([&](const std::string& t) {
        if (t.starts_with(R"({"t":"fack")")) {
            accepted += t.find(R"("ok":true)") != std::string::npos;
            refused += t.find(refusal) != std::string::npos;
        }
        return accepted + refused == kFiles;
    }, 60s)) << accepted << " + " << refused << " answers";
    EXPECT_EQ(accepted, core::extras::kMaxSessionIncomingFiles);

    viewer->command(cmd::Disconnect{});
    std::vector<ViewerEvent> before;
    ASSERT_TRUE(viewer->wait_end(20s, &before));
    std::optional<ev::FileLimit> limit;
    int limits = 0;
    for (const auto& e : before) {
        if (const auto* l = std::get_if<ev::FileLimit>(&e)) {
            limit = *l;
            ++limits;
        }
        if (const auto* b = std::get_if<ev::FileBurst>(&e)) {
            EXPECT_EQ(b->failed, 0u) << "refusals are no failures";
        }
    }
    EXPECT_EQ(limits, 1);
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->max_files, core::extras::kMaxSessionIncomingFiles);
    EXPECT_EQ(limit->max_bytes, core::extras::kMaxSessionIncomingBytes);
    std::size_t stored = 0;
    for (const auto& f : std::filesystem::directory_iterator(env.profile() / "Downloads" / "Tavrune")) stored += f.is_regular_file();
    EXPECT_EQ(stored, core::extras::kMaxSessionIncomingFiles);
}

// The allowance a session is given (its tab's, which earlier connections of the tab used) is the
// one it counts against: two files left of it, the third is refused.
TEST_F(RelaySession, TheAllowanceItIsGivenIsTheOneItCounts) {
    auto allowance = std::make_shared<core::extras::IncomingQuota>();
    allowance->files = core::extras::kMaxSessionIncomingFiles - 2;
    reach_relay(fast_options(), allowance);
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    for (int id = 1; id <= 3; ++id) {
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fopen","id":{},"name":"f{}.txt","size":1}})", id, id));
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fdata","id":{},"data":"YQ=="}})", id));
        host->send_relay(pr::RelayFrameKind::Text, fmt::format(R"({{"t":"fend","id":{}}})", id));
    }
    int accepted = 0, refused = 0;
    EXPECT_TRUE(host->relay_text_until([&](const std::string& t) {
        if (t.starts_with(R"({"t":"fack")")) (t.find(R"("ok":true)") != std::string::npos ? accepted : refused) += 1;
        return accepted + refused == 3;
    }));
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(allowance->files, core::extras::kMaxSessionIncomingFiles);
    viewer->command(cmd::Disconnect{});
    ASSERT_TRUE(viewer->wait_end());
}

TEST_F(RelaySession, NoHelloFromTheHost) {
    reach_relay();
    // A frame that opens but is no Hello does not end the wait.
    host->send_relay(pr::RelayFrameKind::Text, R"({"t":"chat","text":"x"})");
    const auto t0 = std::chrono::steady_clock::now();
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"host did not answer on the relay"}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, fast_options().timings.relay_hello + 1500ms);
}

TEST_F(RelaySession, DisconnectWhileWaitingForHello) {
    reach_relay();
    viewer->command(cmd::Disconnect{});
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    EXPECT_TRUE(host_saw_bye(fmt::format(R"({{"t":"bye","session_id":"{}","reason":"user_ended"}})", pairing->session_id)));
}

// Silent from the Hello on: the silence rule ends it, even where the no-video rule is the shorter.
TEST_F(RelaySession, SilentHost) {
    auto options = fast_options();
    options.timings.relay_no_video = 1000ms;
    reach_relay(options);
    host->send_relay(pr::RelayFrameKind::Hello, "");
    ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
    const auto t0 = std::chrono::steady_clock::now();
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"host silent"}});
    EXPECT_GT(std::chrono::steady_clock::now() - t0, fast_options().timings.host_silent);
    // A host that still listens learns that the session is over.
    EXPECT_TRUE(host_saw_bye(fmt::format(R"({{"t":"bye","session_id":"{}","reason":"user_ended"}})", pairing->session_id)));
}

TEST_F(RelaySession, HostEndsTheSession) {
    struct Case {
        const char* name;
        std::function<void(RelaySession&)> act;
        ViewerEnd want;
    };
    const std::vector<Case> cases = {
        {"control bye", [](RelaySession& s) { s.host->send_relay(pr::RelayFrameKind::Text, R"({"t":"bye"})"); },
         vend::Denied{core::net::DenyReason::UserEnded}},
        {"signalling bye",
         [](RelaySession& s) {
             s.host->send(core::net::ClientMsg{core::net::client::Bye{s.pairing->session_id, core::net::DenyReason::Busy}});
         },
         vend::Denied{core::net::DenyReason::Busy}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reach_relay();
        host->send_relay(pr::RelayFrameKind::Hello, "");
        ASSERT_TRUE(viewer->events().until<ev::Connected>(5s));
        c.act(*this);
        auto end = viewer->wait_end();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, c.want);
        viewer.reset();
        host_peer.reset();
    }
}

}  // namespace
