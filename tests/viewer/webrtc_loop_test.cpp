// The WebRTC session loop driven through the peer seam.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/viewer/webrtc_loop.hpp"
#include "tests/viewer/viewer_harness.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace viewertest;
namespace ev = core::viewer::event;
namespace cmd = core::viewer::command;
namespace vend = core::viewer::end;
using core::net::PeerState;
using core::viewer::NoVideo;
using core::viewer::WebRtcOutcome;

// An exact, byte-for-byte match, so field order and spacing of the JSON matter. The expected text
// comes first, the recorded one second.
bool is(const std::string& want, const std::string& text) { return text == want; }

// One loop on the runtime with everything it borrows.
struct LoopRun {
    // Members are built in this order and torn down in reverse, so the private folders and
    // environment exist before the runtime and outlive it, and the runtime outlives the peer and
    // the channels.
    ViewerEnv env;
    core::async::Runtime rt;
    FakePeer peer;
    core::async::Sender<PeerState> states_tx;
    core::async::Receiver<PeerState> states_rx;
    core::async::Sender<ViewerCommand> commands_tx;
    core::async::Receiver<ViewerCommand> commands_rx;
    core::net::SignalConnection signal;  // none unless connect() is called
    core::viewer::ViewerConfig config;
    core::viewer::ViewerOptions options = fast_options();
    EventLog log;
    core::viewer::ViewerEventSender events = log.sender();
    // The tests write these fields from their own thread, standing in for the video sink. Values
    // that must hold from the loop's first look are set before start().
    core::record::VideoShared video;
    // The signalling tests spell this id out in the bye texts they send and expect, so a change
    // here must be made there too.
    std::string session_id = "sess-1";
    std::future<WebRtcOutcome> done;
    std::chrono::steady_clock::time_point started;

    LoopRun() {
        // The bindings are locals. Moving them into the members leaves the member as the sender in
        // use, which is what lets a test end a channel by resetting it.
        auto [s_tx, s_rx] = core::async::make_channel<PeerState>();
        states_tx = std::move(s_tx);
        states_rx = std::move(s_rx);
        auto [c_tx, c_rx] = core::async::make_channel<ViewerCommand>();
        commands_tx = std::move(c_tx);
        commands_rx = std::move(c_rx);
        config.target_id = "123456789";
        options.timings.no_video = 800ms;  // the peer is a fake: nothing to wait for
    }
    // The loop borrows the members by reference and the future's destructor does not wait, so the
    // wait has to happen here, before they are destroyed. Dropping the command sender makes a loop
    // that is still running end; the 20 s bound keeps a stuck one from hanging the run for good.
    ~LoopRun() {
        commands_tx.reset();
        if (done.valid()) done.wait_for(20s);
    }
    void start() {
        // Taken before the spawn, so a span measured from here is never shorter than the time the
        // loop itself has been running.
        started = std::chrono::steady_clock::now();
        done = asio::co_spawn(rt.executor(),
                              core::viewer::webrtc_session_loop(peer, states_rx, signal, session_id, config, events,
                                                                commands_rx, video, options),
                              asio::use_future);
    }
    // Gives nullopt when the loop is still running at the limit. get() uses up the future, so call
    // this no more after it has returned a result; the destructor then finds no valid future and
    // skips its wait.
    std::optional<WebRtcOutcome> outcome(std::chrono::milliseconds limit = 10s) {
        if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return done.get();
    }
    // Blocks for the whole of `d` when the loop keeps running and returns false early when it
    // ends. It leaves the result in place for outcome().
    bool running_for(std::chrono::milliseconds d) { return done.wait_for(d) == std::future_status::timeout; }
};

// Wraps a final end as the loop's outcome, as opposed to NoVideo, which asks the session to go on
// over the relay.
WebRtcOutcome ended(core::viewer::ViewerEnd e) { return WebRtcOutcome{std::move(e)}; }

TEST(WebRtcLoop, InputBeforeTheChannelOpensIsLostOtherTextsWait) {
    LoopRun r;
    // One decoded frame is enough to keep the no-video rule out of a test: with a count of 1 it is
    // not due even after 60 s.
    r.video.frames_decoded = 1;
    r.start();
    // Built with the product's own encoder, so the count of 0 at the end looks for the very text
    // this key press would have been sent as.
    const std::string early_key = core::extras::encode_input_event(core::extras::Key{65, true});
    r.commands_tx.send(cmd::Input{core::extras::Key{65, true}});
    r.commands_tx.send(cmd::SendChat{"önce"});
    r.commands_tx.send(cmd::RequestKeyFrame{});
    // This pause also gives the loop time to take the three commands while the channel is still
    // closed. Without it, Open could overtake them and the key would no longer count as early.
    EXPECT_TRUE(r.running_for(300ms));
    EXPECT_TRUE(r.peer.sent().empty());  // nothing, not even pings, before Open

    r.peer.push(core::net::DataChannelOpen{});
    EXPECT_TRUE(r.peer.wait_sent([](const std::string& t) { return is(R"({"t":"chat","text":"önce"})", t); }));
    EXPECT_TRUE(r.peer.wait_sent([](const std::string& t) { return t.starts_with(R"({"t":"ping","ts":)"); }));
    // The same kind of command that was dropped before Open now goes out, so the loss depends on
    // the channel's state and not on the command.
    r.commands_tx.send(cmd::Input{core::extras::Move{10, 20}});
    EXPECT_TRUE(r.peer.wait_sent([](const std::string& t) { return is(R"({"t":"move","x":10,"y":20})", t); }));

    r.commands_tx.send(cmd::Disconnect{});
    auto out = r.outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ended(vend::EndedHere{}));
    // Copied after the outcome is in, when the loop sends no more, so the counts and the last text
    // are final.
    const auto sent = r.peer.sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), early_key), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(R"({"t":"idr"})")), 0);  // asked before Open
    EXPECT_EQ(sent.back(), R"({"t":"bye"})");
    EXPECT_TRUE(r.peer.closed());
}

TEST(WebRtcLoop, NoVideoHandsOverAfterTheLimit) {
    LoopRun r;
    r.start();
    r.peer.push(core::net::DataChannelOpen{});
    auto out = r.outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, WebRtcOutcome{NoVideo{}});
    // frames_decoded was left at 0, so the 800 ms set in LoopRun decide the end. An outcome before
    // that would mean the loop gave up on video too early.
    EXPECT_GT(std::chrono::steady_clock::now() - r.started, r.options.timings.no_video);
    // The session closes the connection itself before the relay; no bye goes out.
    EXPECT_FALSE(r.peer.closed());
    for (const auto& t : r.peer.sent()) EXPECT_NE(t, R"({"t":"bye"})");
    // The first Stats came at once.
    auto first = r.log.next(0ms);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<ev::Stats>(*first));
}

// The rule is a plain function of frame count, elapsed time and limit, so its edge can be tested
// without waiting: exactly 8 s is not yet due, 8 s and 1 ns is, and a single frame rules it out
// whatever the time.
TEST(WebRtcLoop, NoVideoRuleIsStrictlyMoreThanTheLimit) {
    using namespace std::chrono;
    const auto limit = seconds(8);
    EXPECT_FALSE(core::viewer::no_video_due(0, seconds(8), limit));
    EXPECT_TRUE(core::viewer::no_video_due(0, seconds(8) + nanoseconds(1), limit));
    EXPECT_FALSE(core::viewer::no_video_due(1, seconds(60), limit));
    EXPECT_FALSE(core::viewer::no_video_due(0, seconds(7), limit));
}

// The sink's decoder died or stalled: the session ends with it at the next tick, also before any
// frame was decoded (that is no reason to try the relay).
TEST(WebRtcLoop, StoppedDecoderEndsTheSession) {
    // With 0 frames the no-video rule competes with the decoder flag; with 5 it cannot apply. Both
    // must give the same end.
    for (const std::uint64_t frames : {0, 5}) {
        LoopRun r;
        r.video.frames_decoded = frames;
        r.start();
        r.peer.push(core::net::DataChannelOpen{});
        // 300 ms stays well below the 800 ms no-video limit, so the loop has to be still running
        // here even with 0 frames.
        EXPECT_TRUE(r.running_for(300ms));
        r.video.decoder_stopped = true;
        auto out = r.outcome(2s);
        ASSERT_TRUE(out) << frames;
        EXPECT_EQ(*out, ended(vend::Failed{"video decoder stopped"}));
        // Ending within 800 ms shows that the flag was acted on at a tick, not found when the
        // no-video limit ran out.
        EXPECT_LT(std::chrono::steady_clock::now() - r.started, r.options.timings.no_video);
        EXPECT_TRUE(r.peer.closed());
    }
}

// The viewer ends the session for a reason of its own (its decoder failed): it says so to the
// host, on the data channel and to the server, so that a reconnect finds the host free instead of
// busy with the old session. The host's own bye needs no answer.
TEST(WebRtcLoop, AnEndOfItsOwnSaysByeToTheHost) {
    // `act` runs once the loop is sending, `want` is the outcome, and `bye` says whether the
    // viewer must say goodbye on both the data channel and the signalling server, or on neither.
    const struct {
        const char* name;
        std::function<void(LoopRun&)> act;
        WebRtcOutcome want;
        bool bye;
    } cases[] = {
        {"decoder stopped", [](LoopRun& r) { r.video.decoder_stopped = true; }, ended(vend::Failed{"video decoder stopped"}),
         true},
        {"decoder could not start",
         [](LoopRun& r) { core::record::note_decoder_failure(r.video, false, "not found"); },
         ended(vend::Failed{"decoder unavailable"}), true},
        {"the host's bye", [](LoopRun& r) { r.peer.push_text(R"({"t":"bye"})"); },
         ended(vend::Denied{core::net::DenyReason::UserEnded}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun r;
        tools::signal_server::SignalServer server;
        ASSERT_TRUE(server.start());
        auto key = proto::relay::load_or_create_key(r.env.key_path("viewer.key")).key;
        auto conn = run(r.rt, core::net::connect_signal(server.url(), key));
        ASSERT_TRUE(conn);
        // The loop borrows this connection, so it has to be in place before start().
        r.signal = std::move(*conn);
        r.video.frames_decoded = 3;
        r.start();
        r.peer.push(core::net::DataChannelOpen{});
        // Nothing is sent before Open, so a first ping proves that the loop has taken it. Acting
        // sooner could end the session while the channel still counts as closed, and the bye on it
        // could not be expected.
        ASSERT_TRUE(r.peer.wait_sent([](const std::string& t) { return t.starts_with(R"({"t":"ping")"); }));
        c.act(r);
        auto out = r.outcome();
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.want);
        const auto sent = r.peer.sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(R"({"t":"bye"})")), c.bye ? 1 : 0);
        // A bye that is due gets up to 5 s to reach the server. Where none may come, the server is
        // watched for 300 ms.
        const bool told = server.wait_seen(
            [](const std::vector<tools::signal_server::SeenMsg>& seen) {
                for (const auto& m : seen) {
                    // The server is told user_ended even when a decoder failure ended the session;
                    // the failure itself shows in the outcome on the viewer's side.
                    if (m.tag == "bye" && m.text == R"({"t":"bye","session_id":"sess-1","reason":"user_ended"})") return true;
                }
                return false;
            },
            c.bye ? 5s : 300ms);
        EXPECT_EQ(told, c.bye);
        EXPECT_TRUE(r.peer.closed());
    }
}

// The track's decoder could not be started: the session ends with the same failure text as on
// the relay and one log line that says why, not after the no-video wait on the relay.
TEST(WebRtcLoop, ADecoderThatCannotStartEndsTheSessionWithItsReason) {
    LoopRun r;
    r.start();
    r.peer.push(core::net::DataChannelOpen{});
    // No frame was decoded here, so without this note the loop would run on to the no-video limit
    // and hand over to the relay.
    core::record::note_decoder_failure(r.video, false, "the video decoder program tavrune-video-decoder was not found");
    auto out = r.outcome(5s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ended(vend::Failed{"decoder unavailable"}));
    EXPECT_LT(std::chrono::steady_clock::now() - r.started, r.options.timings.no_video);
    std::vector<std::string> lines;
    // The loop has finished and its events are already queued, so a zero timeout empties the log
    // without waiting.
    while (auto e = r.log.next(0ms)) {
        if (const auto* l = std::get_if<ev::Log>(&*e)) lines.push_back(l->text);
    }
    // Comparing whole vectors checks the text and also that it was logged once. The detailed
    // reason goes to the log, while the end carries just the short failure text.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "video decoder could not start: the video decoder program tavrune-video-decoder was not found"});
}

TEST(WebRtcLoop, DecodedVideoKeepsTheSession) {
    LoopRun r;
    r.video.frames_decoded = 3;
    r.start();
    // Twice the limit is 1600 ms, so a no-video rule that ignored the 3 decoded frames would have
    // ended the loop halfway through.
    EXPECT_TRUE(r.running_for(2 * r.options.timings.no_video));
    // A vanished sender counts as the user leaving: the outcome is the same EndedHere that a
    // Disconnect command gives.
    r.commands_tx.reset();  // the GUI dropped its sender
    auto out = r.outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ended(vend::EndedHere{}));
}

TEST(WebRtcLoop, DisconnectedRecoversOrEnds) {
    LoopRun r;
    r.video.frames_decoded = 1;
    // Back a tenth of the limit later: far inside it, however late either state is taken.
    r.options.timings.disconnected = 2000ms;
    r.start();
    r.states_tx.send(PeerState::Disconnected);
    // 2000 ms / 10 = 200 ms of lost connection.
    std::this_thread::sleep_for(r.options.timings.disconnected / 10);
    r.states_tx.send(PeerState::Connected);
    // This watches for 2500 ms after the recovery. A countdown that Connected had failed to cancel
    // would run out about 1800 ms into it and end the loop.
    EXPECT_TRUE(r.running_for(r.options.timings.disconnected + 500ms));

    // Read before the state is sent, so the measured span covers the loop's full wait and cannot
    // come out too short.
    const auto lost_at = std::chrono::steady_clock::now();
    r.states_tx.send(PeerState::Disconnected);
    auto out = r.outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ended(vend::Failed{"connection lost"}));
    EXPECT_GT(std::chrono::steady_clock::now() - lost_at, r.options.timings.disconnected);
    EXPECT_TRUE(r.peer.closed());
}

TEST(WebRtcLoop, EndsOfTheConnection) {
    struct Case {
        const char* name;
        std::function<void(LoopRun&)> act;
        WebRtcOutcome want;
    };
    // States and channel events travel in separate channels, so a state may be taken before the
    // Open pushed ahead of it. The expected outcomes hold in either order.
    const std::vector<Case> cases = {
        {"failed", [](LoopRun& r) { r.states_tx.send(PeerState::Failed); }, ended(vend::Failed{"connection lost"})},
        {"closed", [](LoopRun& r) { r.states_tx.send(PeerState::Closed); }, ended(vend::Failed{"connection lost"})},
        {"state channel gone", [](LoopRun& r) { r.states_tx.reset(); }, ended(vend::Failed{"connection lost"})},
        {"channel close", [](LoopRun& r) { r.peer.push(core::net::DataChannelClose{}); },
         ended(vend::Failed{"data channel closed"})},
        {"channel events end", [](LoopRun& r) { r.peer.end_events(); }, ended(vend::Failed{"data channel closed"})},
        {"host bye", [](LoopRun& r) { r.peer.push_text(R"({"t":"bye"})"); },
         ended(vend::Denied{core::net::DenyReason::UserEnded})},
    };
    for (const auto& c : cases) {
        LoopRun r;
        r.video.frames_decoded = 1;
        r.start();
        r.peer.push(core::net::DataChannelOpen{});
        c.act(r);
        auto out = r.outcome();
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(*out, c.want) << c.name;
        EXPECT_TRUE(r.peer.closed()) << c.name;
        // In these cases the connection is already gone or the host said goodbye first, so a bye
        // from the viewer would have no one to reach.
        for (const auto& t : r.peer.sent()) EXPECT_NE(t, R"({"t":"bye"})") << c.name;
    }
}

TEST(WebRtcLoop, PongsKeyFramesAndHostExtras) {
    LoopRun r;
    r.video.frames_decoded = 1;
    // Set before the start, as the sink would do when it needs a fresh key frame; the request then
    // waits for Open.
    r.video.idr_wanted = true;
    r.start();
    r.peer.push(core::net::DataChannelOpen{});
    EXPECT_TRUE(r.peer.wait_sent([](const std::string& t) { return is(R"({"t":"idr"})", t); }));
    // Sending the request clears the flag. If it stayed set, later ticks would ask again and the
    // count of 1 at the end would fail.
    EXPECT_FALSE(r.video.idr_wanted.load());
    // A pong from the future counts as 0, a past one as elapsed time.
    r.peer.push_text(R"({"t":"pong","ts":99999999999})");
    // Texts are handled in order, so the Chat event shows that the pong before it has been
    // processed and rtt_us can be read. The info text below does the same for the second pong.
    r.peer.push_text(R"({"t":"chat","text":"hello"})");
    auto chat = r.log.until<ev::Chat>(5s);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, "hello");
    EXPECT_EQ(r.video.rtt_us.load(), 0u);
    r.peer.push_text(R"({"t":"pong","ts":0})");
    r.peer.push_text(R"({"t":"info","unattended":true})");
    ASSERT_TRUE(r.log.until<ev::HostInfo>(5s));
    EXPECT_GT(r.video.rtt_us.load(), 0u);
    // Texts of no family are ignored.
    r.peer.push_text("not json");
    EXPECT_TRUE(r.running_for(200ms));
    const auto sent = r.peer.sent();
    // Counted over the whole run: one wish for a key frame gives one request, however many ticks
    // have passed.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(R"({"t":"idr"})")), 1);
}

// A scripted host pushing files past what one session takes, over the data channel: the rest is
// refused with one line, the files that arrived stay.
TEST(WebRtcLoop, AHostPushingPastTheSessionsAllowanceIsRefusedWithOneLine) {
    LoopRun r;
    r.video.frames_decoded = 1;
    r.start();
    r.peer.push(core::net::DataChannelOpen{});
    // 100 files more than the limit, so the expected split is known exactly: the limit accepted,
    // 100 refused.
    constexpr std::uint64_t kPushed = core::extras::kMaxSessionIncomingFiles + 100;
    for (std::uint64_t i = 1; i <= kPushed; ++i) {
        // The ids cycle through 2, 3, 4, 1 and are reused once the earlier file has had its fend.
        // This keeps the number of open files down, so the session's total is the limit being
        // tested. The names use `i` and stay distinct.
        const auto id = i % 4 + 1;
        r.peer.push_text(fmt::format(R"({{"t":"fopen","id":{},"name":"f{}.txt","size":1}})", id, i));
        r.peer.push_text(fmt::format(R"({{"t":"fdata","id":{},"data":"YQ=="}})", id));
        r.peer.push_text(fmt::format(R"({{"t":"fend","id":{}}})", id));
    }
    // Left open after the message text, without a closing quote, because it is searched for as a
    // part of the whole answer.
    const std::string refusal = std::string(R"("ok":false,"msg":")") + std::string(core::extras::kSessionFileLimitText);
    // Counts the fack answers that contain `part`, on a fresh copy of the sent list at each call.
    const auto count = [&](const std::string& part) {
        const auto sent = r.peer.sent();
        return static_cast<std::uint64_t>(std::count_if(sent.begin(), sent.end(), [&](const std::string& t) {
            return t.starts_with(R"({"t":"fack")") && t.find(part) != std::string::npos;
        }));
    };
    // The predicate ignores the single text it is given and counts the whole list. Each pushed
    // file must get one answer, accepted or refused, before the split below means anything.
    EXPECT_TRUE(r.peer.wait_sent([&](const std::string&) { return count(R"("ok":)") == kPushed; }, 60s));
    EXPECT_EQ(count(R"("ok":true)"), core::extras::kMaxSessionIncomingFiles);
    EXPECT_EQ(count(refusal), 100u);

    r.commands_tx.send(cmd::Disconnect{});
    std::vector<ViewerEvent> events;
    while (auto e = r.log.next(2s)) events.push_back(std::move(*e));
    // The 100 refusals are answered one by one to the host, but the GUI is told a single time.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ViewerEvent& e) { return std::holds_alternative<ev::FileLimit>(e); }),
              1);
    // Looks at the disk and not just at the answers: refused files must leave nothing behind, and
    // accepted ones must survive the end of the session.
    std::size_t stored = 0;
    for (const auto& f : std::filesystem::directory_iterator(r.env.profile() / "Downloads" / "Tavrune"))
        stored += f.is_regular_file();
    EXPECT_EQ(stored, core::extras::kMaxSessionIncomingFiles);
}

TEST(WebRtcLoop, FileDataWaitsWhileTheChannelIsFull) {
    LoopRun r;
    r.video.frames_decoded = 1;
    const auto file = r.env.dir.path() / "report.txt";
    testsupport::write_text(file, "payload");
    // Exactly the limit already counts as full. It is set before the start so that no part of the
    // file can slip out first.
    r.peer.set_buffered(core::viewer::kMaxBufferedBytes);
    r.start();
    r.peer.push(core::net::DataChannelOpen{});
    r.commands_tx.send(cmd::SendFile{file});
    r.commands_tx.send(cmd::SendChat{"still goes"});
    // The chat was queued after the file and still goes out, so a waiting file does not hold up
    // the other texts.
    EXPECT_TRUE(r.peer.wait_sent([](const std::string& t) { return is(R"({"t":"chat","text":"still goes"})", t); }));
    EXPECT_TRUE(r.running_for(300ms));
    for (const auto& t : r.peer.sent()) EXPECT_FALSE(t.starts_with(R"({"t":"fopen")")) << t;

    // One byte below the limit is enough to let the file move again. No new command is given: the
    // loop has to notice the change itself.
    r.peer.set_buffered(core::viewer::kMaxBufferedBytes - 1);
    EXPECT_TRUE(r.peer.wait_sent(
        [](const std::string& t) { return is(R"({"t":"fopen","id":1,"name":"report.txt","size":7})", t); }));
    EXPECT_TRUE(r.peer.wait_sent([](const std::string& t) { return is(R"({"t":"fend","id":1})", t); }));
    auto progress = r.log.until<ev::FileProgress>(5s);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->name, "report.txt");
    // The 7 bytes of "payload", the same size that the fopen announced.
    EXPECT_EQ(progress->total, 7u);
}

TEST(WebRtcLoop, ServerByeIsIgnoredAndDisconnectSendsBothByes) {
    LoopRun r;
    tools::signal_server::SignalServer server;
    ASSERT_TRUE(server.start());
    auto key = proto::relay::load_or_create_key(r.env.key_path("viewer.key")).key;
    auto conn = run(r.rt, core::net::connect_signal(server.url(), key));
    ASSERT_TRUE(conn);
    r.signal = std::move(*conn);
    r.video.frames_decoded = 1;
    r.start();
    r.peer.push(core::net::DataChannelOpen{});
    // The session id matches the running one, so this bye is ignored for its source, the
    // signalling server, and not for a wrong id. On the data channel a host's bye does end the
    // session.
    ASSERT_TRUE(server.send_raw(r.signal.device_id, R"({"t":"bye","session_id":"sess-1","reason":"denied"})"));
    EXPECT_TRUE(r.running_for(400ms));
    r.commands_tx.send(cmd::Disconnect{});
    auto out = r.outcome();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, ended(vend::EndedHere{}));
    // The server's bye must not have closed the way back: the connection still carries the
    // viewer's own bye when the user disconnects.
    EXPECT_TRUE(server.wait_seen([](const std::vector<tools::signal_server::SeenMsg>& seen) {
        for (const auto& m : seen) {
            if (m.tag == "bye" && m.text == R"({"t":"bye","session_id":"sess-1","reason":"user_ended"})") return true;
        }
        return false;
    }));
}

}  // namespace
