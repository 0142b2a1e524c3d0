// The host relay session: piece cutting, the newest-unit rule, and whole sessions with the test
// as the viewer over the local signalling server.
#include <gtest/gtest.h>

#include "core/extras/clipboard.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/relay_session.hpp"
#include "tests/host_media/media_support.hpp"

namespace {

using namespace mediatest;
namespace host = core::host;
using proto::relay::RelayFrameKind;

// A unit becomes full VideoPart pieces and one VideoLast holding what remains. An exact multiple
// ends in a full VideoLast, not an empty one (65,536 gives Part and Last of 32,768 each), and an
// empty unit gives no piece at all.
TEST(RelayPieces, UnitsAreCutIn32KiBPieces) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<RelayFrameKind, std::size_t>> pieces;
    };
    const auto P = RelayFrameKind::VideoPart;
    const auto L = RelayFrameKind::VideoLast;
    const std::vector<Case> cases = {
        {0, {}},
        {1, {{L, 1}}},
        {32'768, {{L, 32'768}}},
        {32'769, {{P, 32'768}, {L, 1}}},
        {65'536, {{P, 32'768}, {L, 32'768}}},
        {100'000, {{P, 32'768}, {P, 32'768}, {P, 32'768}, {L, 1'696}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> unit(c.size);
        for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i * 7);
        const auto pieces = host::cut_video_pieces(unit);
        // Must stop the test on a mismatch, because the loop below indexes the expected list by
        // the actual piece count.
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.size;
        std::size_t at = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].kind, c.pieces[i].first) << c.size << " piece " << i;
            EXPECT_EQ(pieces[i].bytes.size(), c.pieces[i].second) << c.size << " piece " << i;
            // Compares addresses, not contents: each piece has to be a view into the unit at the
            // running offset, so the unit must outlive its pieces. For 100,000 bytes the offsets
            // are 0, 32,768, 65,536 and 98,304.
            EXPECT_EQ(pieces[i].bytes.data(), unit.data() + at);
            at += pieces[i].bytes.size();
        }
    }
}

TEST(RelayVideoGate, ThreeWaitingUnitsSkipToTheNewestAndWaitForAnIdr) {
    // The gate holds neither the queue nor the flag; both are passed to each admit call. It raises
    // the flag to ask for a key frame.
    auto [tx, rx] = core::capture::make_video_units();
    std::atomic<bool> idr_wanted{false};
    host::RelayVideoGate gate;

    // Alone, a unit without IDR goes out.
    auto sent = gate.admit(fake_unit(100, false), rx, idr_wanted);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), 100u);
    EXPECT_FALSE(gate.awaiting_key_frame);

    // Three waiting: the first taken, two more behind it; the newest has no IDR.
    tx.try_send(fake_unit(200, false));
    tx.try_send(fake_unit(300, false));
    tx.try_send(fake_unit(350, false));
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    // The test takes the 200-byte unit itself, and admit finds the 300 and 350 behind it in the
    // queue. The first two are skipped, which gives dropped 2. The newest is then held back as
    // well, since units after a skip cannot be shown without an IDR.
    EXPECT_FALSE(gate.admit(std::move(*first), rx, idr_wanted));
    EXPECT_EQ(gate.dropped, 2u);
    EXPECT_TRUE(gate.awaiting_key_frame);
    // The exchange clears the flag while reading it, so the next check proves a new request and
    // not this one left standing.
    EXPECT_TRUE(idr_wanted.exchange(false));

    // Later units without IDR are discarded the same way, each asking again.
    EXPECT_FALSE(gate.admit(fake_unit(400, false), rx, idr_wanted));
    EXPECT_TRUE(idr_wanted.exchange(false));
    // Only units passed over for a newer one are counted. The 400-byte unit was the newest and was
    // refused for lacking an IDR, so the count stays at 2.
    EXPECT_EQ(gate.dropped, 2u);

    // The IDR unit goes out and clears the wait.
    sent = gate.admit(fake_unit(500, true), rx, idr_wanted);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), 500u);
    EXPECT_FALSE(gate.awaiting_key_frame);
    EXPECT_FALSE(idr_wanted.load());
    // Once the IDR unit has gone out, units without one pass again.
    sent = gate.admit(fake_unit(600, false), rx, idr_wanted);
    EXPECT_TRUE(sent);
}

TEST(RelayVideoGate, AnIdrAmongTheSkippedDoesNotCountOnlyTheNewest) {
    auto [tx, rx] = core::capture::make_video_units();
    std::atomic<bool> idr_wanted{false};
    host::RelayVideoGate gate;
    tx.try_send(fake_unit(200, true));
    tx.try_send(fake_unit(300, true));
    // The newest unit, 300 bytes, carries an IDR, so it goes out in the same call and no wait
    // begins. The 100-byte unit passed in and the queued 200-byte one are the two dropped.
    auto sent = gate.admit(fake_unit(100, false), rx, idr_wanted);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), 300u);
    EXPECT_EQ(gate.dropped, 2u);
    EXPECT_FALSE(gate.awaiting_key_frame);
}

// --- whole relay sessions ---

asio::awaitable<host::MediaSessionResult> relay_only(proto::relay::RelayCipher receive, host::MediaSessionArgs args,
                                                     host::MediaOptions options) {
    // The arguments and options are parameters taken by value, so they live in this coroutine's
    // frame until the awaited session returns.
    auto r = co_await host::host_relay_session(std::move(receive), args, false, options);
    co_return r;
}

// The viewer's side: its ciphers and what arrived.
struct RelayRig {
    // Member order matters: the link is built on the runtime and the relay from the link's key and
    // session ID. Destruction runs in reverse, so the session goes first, while everything it uses
    // still exists.
    core::async::Runtime rt;
    std::unique_ptr<Link> link = make_link(rt);
    Events events;
    ScriptedCapture capture;
    ViewerRelay relay{link->key, link->session_id};
    std::unique_ptr<HostSession> session;

    explicit RelayRig(host::MediaTimings timings = {}) {
        // The viewer's Hello was opened by the WebRTC session: the host's receive cipher is past it.
        (void)relay.frame(link->session_id, RelayFrameKind::Hello, "");
        auto receive = proto::relay::new_relay_cipher(link->key, proto::relay::PeerRole::Viewer, link->session_id);
        // Hello used up number 0. The frame made and thrown away above moves the viewer's sending
        // side past it too, so both sides agree that the next frame is number 1.
        receive.next_seq = 1;
        host::MediaOptions options;
        options.timings = timings;
        options.start_capture = capture.starter();
        // A fixed list keeps the monitors text predictable, whatever display the test machine has.
        options.monitors = [] { return std::vector<core::extras::Monitor>{{0, 0, 640, 480, true}}; };
        // Built last because it uses the members above. The lambda keeps its own copies of the
        // cipher and options, as the constructor's locals are gone once it returns.
        session = std::make_unique<HostSession>(
            rt, *link,
            [receive, options](host::MediaSessionArgs args) { return relay_only(receive, std::move(args), options); },
            events);
    }

    // The next relay frame from the host, opened; other messages are skipped.
    std::optional<proto::relay::RelayFrame> next_frame(std::chrono::milliseconds limit = 10s) {
        // One deadline covers the whole call: each skipped message uses up part of the limit, and
        // the next wait gets only what is left.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto got = link->viewer_recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!got || !*got) return std::nullopt;
            if (auto* r = std::get_if<core::net::server::RelayData>(&**got)) {
                auto f = proto::relay::open_relay_frame(relay.receive, r->seq, r->data);
                EXPECT_TRUE(f) << "a host frame did not open";
                // The receive cipher follows the host's numbering, so a gap of 0 means no host
                // frame was missed. This holds only while every relay frame is opened here, in
                // order of arrival.
                EXPECT_EQ(f ? f->gap : 0, 0u);
                return f;
            }
        }
        return std::nullopt;
    }
    // The next Text frame's text, skipping video.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s) {
        // The limit applies to each frame, so video between two texts starts it afresh. Video and
        // Hello frames passed over here are gone; a test that wants them must call next_frame.
        for (;;) {
            auto f = next_frame(limit);
            if (!f) return std::nullopt;
            if (f->kind == RelayFrameKind::Text) return std::string(f->payload.begin(), f->payload.end());
        }
    }
    // Making a frame advances the viewer's sending cipher, so every call sends a new frame, even
    // for the same text.
    void say(const std::string& text) { link->viewer_send(rt, relay.frame(link->session_id, RelayFrameKind::Text, text)); }

    // Hello, SessionStarted, SessionInfo, Monitors.
    void expect_start() {
        // Read with next_frame, since next_text would throw the Hello away. This has to be the
        // first read of a test, as it expects the very first frames.
        auto hello = next_frame();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->kind, RelayFrameKind::Hello);
        EXPECT_TRUE(hello->payload.empty());
        EXPECT_EQ(next_text(), R"({"t":"info","unattended":false})");
        EXPECT_EQ(next_text(), R"({"t":"monitors","list":[{"x":0,"y":0,"w":640,"h":480,"primary":true}],"current":0})");
        EXPECT_TRUE(events.wait_for([](const HostEvent& e) { return std::holds_alternative<host::event::SessionStarted>(e); }));
        EXPECT_TRUE(events.has_log("relay mode (443 fallback)"));
        // Tests push units and read the capture's flags only after this point.
        ASSERT_TRUE(capture.wait_started());
    }

    // Waits for the session's result, which must be a success whatever the reason for the end,
    // then checks what it left behind: the event with the exact reason, the log line, matched
    // without its varying duration, and the capture's raised stop flag.
    void expect_ended(const host::SessionEndReason& reason, bool shutdown = false) {
        auto r = session->result();
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
        EXPECT_EQ((*r)->shutdown_requested, shutdown);
        EXPECT_TRUE(events.wait_for([&](const HostEvent& e) { return e == HostEvent(host::event::SessionEnded{reason}); }, 1s))
            << events.dump();
        EXPECT_TRUE(events.wait_log("relay session ended after ", 1s));
        EXPECT_TRUE(capture.stop && capture.stop->load());
    }
    // The Text bye frame and the signalling bye "user_ended".
    void expect_bye_back() {
        // The order is part of the check. next_frame passes over other messages, so a signalling
        // bye that came before this text would be lost and the wait for it below would fail.
        EXPECT_EQ(next_text(), R"({"t":"bye"})");
        auto bye = link->viewer_until<core::net::server::Bye>();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, core::net::DenyReason::UserEnded);
    }
};

TEST(RelaySession, VideoPiecesPingAndTheViewersBye) {
    RelayRig rig;
    rig.expect_start();

    rig.capture.push(fake_unit(100'000, true));
    std::vector<std::pair<RelayFrameKind, std::size_t>> got;
    while (got.empty() || got.back().first != RelayFrameKind::VideoLast) {
        auto f = rig.next_frame();
        ASSERT_TRUE(f);
        if (f->kind == RelayFrameKind::Text) continue;
        got.emplace_back(f->kind, f->payload.size());
    }
    EXPECT_EQ(got, (std::vector<std::pair<RelayFrameKind, std::size_t>>{{RelayFrameKind::VideoPart, 32'768},
                                                                         {RelayFrameKind::VideoPart, 32'768},
                                                                         {RelayFrameKind::VideoPart, 32'768},
                                                                         {RelayFrameKind::VideoLast, 1'696}}));

    rig.say(R"({"t":"ping","ts":987654321})");
    EXPECT_EQ(rig.next_text(), R"({"t":"pong","ts":987654321})");
    rig.say(R"({"t":"idr"})");
    // An idr request is not answered with a text, so the test polls the flag it raises on the
    // capture.
    EXPECT_TRUE(eventually([&] { return rig.capture.key_frame_wanted->load(); }));
    rig.say(R"({"t":"chat","text":"röle"})");
    EXPECT_TRUE(rig.events.wait_for([](const HostEvent& e) { return e == HostEvent(host::event::Chat{"röle"}); }));

    rig.say(R"({"t":"bye"})");
    rig.expect_ended(host::end::Bye{core::net::DenyReason::UserEnded});
    rig.expect_bye_back();
}

// The clipboard watcher measures its message against the relay's limit: one that does not fit is
// logged once and never queued. Other texts over the limit are dropped with their own line.
TEST(RelaySession, ClipTextsAboveTheRelayLimitAreLoggedNotSent) {
    ASSERT_FALSE(test_display().empty());
    RelayRig rig;
    rig.expect_start();  // its monitors text comes after the watcher has read what is there

    // {"t":"clip","text":"..."} around the text: 22 bytes.
    const std::string fits(30'000 - 22, 'k');
    // Each write replaces the clipboard, so the test waits for the message or log line of one text
    // before writing the next; otherwise the watcher could miss one.
    core::extras::write_clipboard_text(fits);
    auto text = rig.next_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 30'000u);
    EXPECT_EQ(*text, core::extras::encode_extra(core::extras::Clip{fits}));

    // 15,349 line feeds: 30,720 bytes as a message, the most the relay carries.
    const std::string feeds(15'349, '\n');
    core::extras::write_clipboard_text(feeds);
    text = rig.next_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 30'720u);

    // A line feed takes two bytes when escaped, so one more makes 15,350 x 2 + 22 = 30,722 bytes,
    // just over the limit.
    const std::string more_feeds(15'350, '\n');
    core::extras::write_clipboard_text(more_feeds);
    EXPECT_TRUE(rig.events.wait_log("clipboard text too large for the session: 30722 bytes"));
    const std::string big(40'000 - 22, 'b');
    core::extras::write_clipboard_text(big);
    EXPECT_TRUE(rig.events.wait_log("clipboard text too large for the session: 40000 bytes"));
    rig.session->command(host::command::SendChat{std::string(40'000, 'c')});
    EXPECT_TRUE(rig.events.wait_log("message too large for relay, dropped"));
    // This chat must be the next text to arrive, which also shows that none of the three oversized
    // messages was sent and that the session goes on after them.
    rig.session->command(host::command::SendChat{"sonra"});
    EXPECT_EQ(rig.next_text(), R"({"t":"chat","text":"sonra"})");
    std::size_t logged = 0;
    for (const auto& e : rig.events.all()) {
        if (auto* l = std::get_if<host::event::Log>(&e); l && l->text.starts_with("clipboard text too large")) ++logged;
    }
    EXPECT_EQ(logged, 2u) << "each text once";

    rig.session->command(host::command::EndSession{});
    rig.expect_ended(host::end::Ended{});
    rig.expect_bye_back();
}

TEST(RelaySession, SilentViewerEndsAfterTheLimitAndUnopenableFramesDoNotCount) {
    host::MediaTimings t;
    t.tick = 50ms;
    t.viewer_silence = 600ms;
    RelayRig rig(t);
    rig.expect_start();
    const auto start = std::chrono::steady_clock::now();
    // A VideoPart frame is a sign of life; a frame sealed with the wrong key is not.
    std::this_thread::sleep_for(300ms);
    rig.link->viewer_send(rig.rt, rig.relay.frame(rig.link->session_id, RelayFrameKind::VideoPart, "x"));
    proto::relay::SessionKey other{};
    ViewerRelay stranger(other, rig.link->session_id);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(200ms);
        auto m = stranger.frame(rig.link->session_id, RelayFrameKind::Text, R"({"t":"ping","ts":1})");
        // Numbers well ahead of the viewer's own, so the frames are not refused merely as old
        // ones; the key is what keeps them from opening.
        std::get<core::net::client::RelayData>(m).seq = 10 + i;
        rig.link->viewer_send(rig.rt, m);
    }
    rig.expect_ended(host::end::Text{"viewer silent"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 900ms);  // 300 ms + more than the 600 ms limit
    rig.expect_bye_back();
}

// A frame the server (or anyone on the way) sends again, at once or after later frames, opens
// once: its chat comes once, its ping is answered once.
TEST(RelaySession, ReplayedFramesAreRefused) {
    RelayRig rig;
    rig.expect_start();
    // Both frames are made once and kept, so sending one again repeats the same number and bytes.
    // Calling say twice would make two different frames.
    const auto chat = rig.relay.frame(rig.link->session_id, RelayFrameKind::Text, R"({"t":"chat","text":"bir kez"})");
    const auto ping = rig.relay.frame(rig.link->session_id, RelayFrameKind::Text, R"({"t":"ping","ts":42})");
    rig.link->viewer_send(rig.rt, chat);
    rig.link->viewer_send(rig.rt, chat);  // at once
    rig.link->viewer_send(rig.rt, ping);
    EXPECT_EQ(rig.next_text(), R"({"t":"pong","ts":42})");
    rig.link->viewer_send(rig.rt, chat);  // an older frame after a newer one
    rig.link->viewer_send(rig.rt, ping);
    rig.say(R"({"t":"ping","ts":43})");
    // Frames are answered in order, so a reply to the repeated ping would arrive first and show 42
    // here. This pong also means the repeated chats have been dealt with, so the events can be
    // counted without a further wait.
    EXPECT_EQ(rig.next_text(), R"({"t":"pong","ts":43})") << "the replayed ping was answered";
    std::size_t chats = 0;
    for (const auto& e : rig.events.all()) chats += e == HostEvent(host::event::Chat{"bir kez"}) ? 1 : 0;
    EXPECT_EQ(chats, 1u) << rig.events.dump();

    rig.say(R"({"t":"bye"})");
    rig.expect_ended(host::end::Bye{core::net::DenyReason::UserEnded});
}

TEST(RelaySession, ServerByeForThisSessionEndsWithoutByeBackOthersAreDropped) {
    RelayRig rig;
    rig.expect_start();
    // A bye for another session (sent raw by the server) changes nothing.
    ASSERT_TRUE(rig.link->server.send_raw(rig.link->host.device_id, R"({"t":"bye","session_id":"other","reason":null})"));
    rig.session->command(host::command::SendChat{"hala burada"});
    EXPECT_EQ(rig.next_text(), R"({"t":"chat","text":"hala burada"})");

    // Denied differs from the host's own UserEnded, so the check below proves that the reason is
    // taken from the message.
    const core::net::ClientMsg bye{core::net::client::Bye{rig.link->session_id, core::net::DenyReason::Denied}};
    rig.link->viewer_send(rig.rt, bye);
    rig.expect_ended(host::end::Bye{core::net::DenyReason::Denied});
    // Something that must not happen cannot be waited for, so a late bye gets 200 ms to reach the
    // server. The device ID is compared because the viewer's own bye is among the messages seen.
    std::this_thread::sleep_for(200ms);
    for (const auto& m : rig.link->server.seen()) {
        EXPECT_FALSE(m.device_id == rig.link->host.device_id && m.tag == "bye") << "the host said bye back";
    }
}

TEST(RelaySession, AnotherViewerIsRefusedBusyAndShutdownEnds) {
    RelayRig rig;
    rig.expect_start();
    auto other = second_viewer_request(rig.rt, *rig.link);
    bool denied = false;
    eventually([&] {
        auto item = core::net::try_recv_server_msg(other.stream);
        if (item && *item) {
            if (auto* d = std::get_if<core::net::server::ConnectDenied>(&**item)) {
                EXPECT_EQ(d->reason, core::net::DenyReason::Busy);
                denied = true;
            }
        }
        return denied;
    });
    EXPECT_TRUE(denied);
    // Dropping the command channel ends the session with the same reason as EndSession, but the
    // result also reports that shutdown was requested.
    rig.session->drop_commands();
    rig.expect_ended(host::end::Ended{}, true);
    rig.expect_bye_back();
}

TEST(RelaySession, LostSignallingEndsAtOnceWithoutBye) {
    RelayRig rig;
    rig.expect_start();
    rig.link->server.drop_all();
    // Losing the signalling connection is still a successful result, with the cause given only in
    // the event. The bye checks are left out because the connection that carried both kinds of bye
    // is gone.
    auto r = rig.session->result();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(rig.events.wait_for([](const HostEvent& e) {
        auto* s = std::get_if<host::event::SessionEnded>(&e);
        return s && s->reason == host::SessionEndReason(host::end::Text{"signal closed"});
    })) << rig.events.dump();
}

}  // namespace
