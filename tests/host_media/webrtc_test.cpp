// The host WebRTC session with the test as the viewer: a peer connection of its own, offers
// MAC-bound with the session key, over the local signalling server; the screen comes from the
// binary's Xvfb.
#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/extras/clipboard.hpp"
#include "core/extras/session_msg.hpp"
#include "core/host/webrtc_session.hpp"
#include "core/net/peer_connection.hpp"
#include "core/net/sdp_json.hpp"
#include "proto/relay/mac.hpp"
#include "tests/host_media/media_support.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/test_support.hpp"

namespace {

using namespace mediatest;
namespace host = core::host;
namespace net = core::net;
using proto::relay::PeerRole;
using proto::relay::RelayFrameKind;
using proto::relay::SdpKind;

// Polls the channel with try_recv() until a value arrives, the channel closes or the limit runs
// out. An empty result covers both the timeout and the closed channel, so callers can't tell the
// two apart.
template <class T>
std::optional<T> recv_for(core::async::Receiver<T>& rx, std::chrono::milliseconds limit) {
    std::optional<T> got;
    // The predicate stores what it read, because try_recv() takes the value out of the channel and
    // a second read would miss it. The closed() check ends the poll early when nothing more can
    // come.
    eventually([&] { return (got = rx.try_recv()).has_value() || rx.closed(); }, limit);
    return got;
}

// Only the timings differ from the defaults, so a test shortens the one wait it is about and
// leaves the others alone.
host::MediaSession session_with(host::MediaTimings timings) {
    host::MediaOptions options;
    options.timings = timings;
    return host::host_media_session(options);
}

// The message carries the link's own session id, while the MAC is computed over mac_session. A
// test can therefore send an offer whose MAC belongs to another session under the right id.
core::net::ClientMsg offer_msg(const Link& link, std::string sdp_json, const std::string& mac_session) {
    // The MAC has to be computed before the next line moves sdp_json out, or it would cover a
    // moved-from string.
    std::string mac = proto::relay::sdp_mac(link.key, PeerRole::Viewer, mac_session, SdpKind::Offer, sdp_json);
    return net::client::SdpOffer{link.session_id, std::move(sdp_json), std::move(mac)};
}

// An offer text as the viewer's stack would write it, reduced to what the checks look at.
std::string fake_offer(bool fingerprint) {
    std::string sdp = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    // A real SHA-256 fingerprint has 32 byte pairs. Two are enough here: the offer without a media
    // section below uses this text and still gets an answer.
    if (fingerprint) sdp += "a=fingerprint:sha-256 AB:CD\r\n";
    return net::encode_session_description({net::SdpType::Offer, sdp});
}

// A fatal assertion in a void helper returns from the helper only. The calling test goes on after
// a missing bye, marked as failed.
void expect_bye(Link& link) {
    auto bye = link.viewer_until<net::server::Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, net::DenyReason::UserEnded);
}

// The result has two layers: the outer one is empty when the session did not end in time, the
// inner one holds either the outcome or the error. Both are checked in that order before error()
// is read.
void expect_error(HostSession& s, const std::string& text) {
    auto r = s.result();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), text);
}

TEST(WebRtcSession, BadOffersAreRefused) {
    struct Case {
        std::string name;
        bool fingerprint;
        bool other_session_mac;
        bool not_json;
        std::string error;
        bool bye;
    };
    // Each row has a single thing wrong. The first offer has a fingerprint, so only its MAC can
    // refuse it; the third has a valid MAC and a fingerprint in its text, so only reading it as a
    // session description can fail. An empty error means that the text is not compared.
    const std::vector<Case> cases = {
        {"mac for another session", true, true, false, "offer MAC invalid", true},
        {"no fingerprint", false, false, false, "offer has no sha-256 DTLS fingerprint", true},
        {"not a session description", true, false, true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runtime, link and session are new for each row, since a refused offer ends the session.
        core::async::Runtime rt;
        auto link = make_link(rt);
        Events events;
        HostSession s(rt, *link, host::host_media_session(), events);
        std::string text = c.not_json ? "a=fingerprint:sha-256 AB:CD" : fake_offer(c.fingerprint);
        link->viewer_send(rt, offer_msg(*link, text, c.other_session_mac ? "another-session" : link->session_id));
        auto r = s.result();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        if (!c.error.empty()) {
            EXPECT_EQ(r->error().text(), c.error);
        }
        if (c.bye) {
            expect_bye(*link);
        } else {
            // The absence of a message can't be waited for, so a wrongly sent bye gets 200 ms to
            // reach the server before its list is searched.
            std::this_thread::sleep_for(200ms);
            for (const auto& m : link->server.seen()) EXPECT_NE(m.tag, "bye") << "a bye was sent";
        }
        // A refused offer is reported through the error result alone; no SessionEnded event goes
        // with it.
        for (const auto& e : events.all()) EXPECT_FALSE(std::holds_alternative<host::event::SessionEnded>(e));
    }
}

TEST(WebRtcSession, OfferWaitRestartsOnDroppedMessagesAndEndsAfterSilence) {
    // A message every quarter of the limit, for twice the limit: each comes far inside the wait
    // the one before it started, however late it is sent or read on a busy machine.
    host::MediaTimings t;
    t.offer_wait = 1000ms;
    core::async::Runtime rt;
    auto link = make_link(rt);
    Events events;
    HostSession s(rt, *link, session_with(t), events);
    // A candidate before any offer is of no use to the session, which drops it, but it still
    // counts as a sign of life from the viewer.
    const net::ClientMsg ice{net::client::IceCandidate{link->session_id, "candidate:1 1 udp 1 127.0.0.1 9 typ host"}};
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(t.offer_wait / 4);
        link->viewer_send(rt, ice);
    }
    // Eight sleeps of 250 ms add up to 2000 ms, so a limit of 1000 ms counted from the start of
    // the session would have run out halfway through the loop.
    EXPECT_FALSE(s.done()) << "the wait did not restart";
    const auto quiet = std::chrono::steady_clock::now();
    expect_error(s, "viewer never sent an offer");
    // The lower bound is half the limit, not all of it: the host may have read the last candidate,
    // and begun its final wait, some time before quiet was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, t.offer_wait / 2);
    expect_bye(*link);
}

TEST(WebRtcSession, EndSessionAndShutdownDuringTheOfferWait) {
    // Dropping the command channel is how a shutdown reaches the session. Both ends give a
    // successful result with a bye, unlike the silent viewer above, and only shutdown_requested
    // tells them apart.
    for (const bool shutdown : {false, true}) {
        core::async::Runtime rt;
        auto link = make_link(rt);
        Events events;
        HostSession s(rt, *link, host::host_media_session(), events);
        // Gives the session time to reach the offer wait, so that the end arrives during it and
        // not before.
        std::this_thread::sleep_for(100ms);
        if (shutdown) {
            s.drop_commands();
        } else {
            s.command(host::command::EndSession{});
        }
        auto r = s.result();
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->shutdown_requested, shutdown);
        expect_bye(*link);
        for (const auto& e : events.all()) EXPECT_FALSE(std::holds_alternative<host::event::SessionEnded>(e));
    }
}

// A correctly MAC'd offer without a media section: the host's gathering never completes. The wait
// hears the viewer's bye and the host's own EndSession and Shutdown; at its bound the answer goes
// with what there is (no candidate here), and the session ends at its connect limit.
TEST(WebRtcSession, OfferWithoutMediaEndsWithinTheBoundAndTheGatheringWaitHearsEveryEnd) {
    enum class End { Bound, EndSession, Shutdown, ViewersBye };
    struct Case {
        const char* name;
        End how;
    };
    const std::vector<Case> cases = {
        {"bound", End::Bound}, {"EndSession", End::EndSession}, {"Shutdown", End::Shutdown}, {"viewer's bye", End::ViewersBye}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::MediaTimings t;
        // Only the Bound row may run into the gathering limit. The others get 30 s, far above the
        // 4 s they are allowed below, so an end in time can only come from the command or the bye.
        t.gathering_wait = c.how == End::Bound ? 1s : 30s;
        t.connect_wait = 1s;
        core::async::Runtime rt;
        auto link = make_link(rt);
        Events events;
        HostSession s(rt, *link, session_with(t), events);
        link->viewer_send(rt, offer_msg(*link, fake_offer(true), link->session_id));
        const auto sent = std::chrono::steady_clock::now();
        // 300 ms is long enough for the offer to be taken up and still well inside the shortest
        // gathering wait of 1 s, so every row acts while the host is gathering.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(s.done());
        switch (c.how) {
            case End::Bound: break;
            case End::EndSession: s.command(host::command::EndSession{}); break;
            case End::Shutdown: s.drop_commands(); break;
            case End::ViewersBye:
                link->viewer_send(rt, net::client::Bye{link->session_id, net::DenyReason::UserEnded});
                break;
        }
        // The slowest row needs about 2 s: 1 s until the gathering bound and 1 s more until the
        // connect limit. 8 s leaves room for a busy machine.
        auto r = s.result(8s);
        ASSERT_TRUE(r) << "the session did not end";
        ASSERT_TRUE(*r) << r->error().text();
        EXPECT_EQ((*r)->shutdown_requested, c.how == End::Shutdown);
        if (c.how == End::Bound) {
            auto answer = link->viewer_until<net::server::SdpAnswer>(1s);
            ASSERT_TRUE(answer) << "no answer after the bound";
            EXPECT_TRUE(events.has_log("ICE gathering not complete at its bound; the answer goes with the candidates gathered so far"))
                << events.dump();
            EXPECT_TRUE(events.wait_for([](const HostEvent& e) {
                return e == HostEvent(host::event::SessionEnded{host::end::Text{"connection timed out"}});
            }, 1s)) << events.dump();
            // This row is meant to send an answer, so it must not reach the check at the end of
            // the loop that none went out.
            continue;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);
        // An end from the viewer is reported with the reason the viewer gave. For the two ends
        // made on the host's side, the viewer must be told with a bye instead.
        if (c.how == End::ViewersBye) {
            EXPECT_TRUE(events.wait_for([](const HostEvent& e) {
                return e == HostEvent(host::event::SessionEnded{host::end::Bye{net::DenyReason::UserEnded}});
            }, 1s)) << events.dump();
        } else {
            expect_bye(*link);
        }
        // The answer is held back until gathering is over, so a session that ends before then must
        // not have sent one.
        for (const auto& m : link->server.seen()) EXPECT_NE(m.tag, "sdp_answer") << "an answer went out";
    }
}

// The test's viewer: a peer connection with a receive-only video transceiver and the data channel.
struct TestViewer {
    // The runtime and the link are borrowed and must outlive the viewer, whose offer exchange runs
    // on the one and travels over the other.
    core::async::Runtime& rt;
    Link& link;
    std::shared_ptr<net::PeerConnection> pc;
    core::async::Receiver<net::GatheringDone> gathered;
    // State changes queue up here until a test reads them; only the test of a failed connection
    // does.
    core::async::Receiver<net::PeerState> states;
    std::shared_ptr<core::record::VideoShared> video = std::make_shared<core::record::VideoShared>();
    // Shared and atomic because the frame callback keeps its own reference and adds to the count
    // while the test thread polls it.
    std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
    // Empty when the viewer was built without a channel or creating it failed. send() and
    // next_text() use it unchecked, so a test must make sure of it first, as Streaming::start()
    // does.
    std::optional<net::DataChannel> dc;

    // A constructor can't use the fatal ASSERT macros, so a failure is recorded and pc stays null.
    // Tests check pc before they go on.
    TestViewer(core::async::Runtime& r, Link& l, bool with_channel = true) : rt(r), link(l) {
        auto [g_tx, g_rx] = core::async::make_channel<net::GatheringDone>();
        auto [s_tx, s_rx] = core::async::make_channel<net::PeerState>();
        gathered = std::move(g_rx);
        states = std::move(s_rx);
        // The callback captures this copy instead of the viewer itself, so it holds no pointer to
        // an object that may be gone.
        auto counter = frames;
        auto on_frame = std::make_shared<const core::record::FrameCallback>([counter](core::record::RgbaFrame f) {
            // Only a frame with a real width and height counts, so the tests' frame counts stand
            // for pictures that came out with a size.
            if (f.width > 0 && f.height > 0) ++*counter;
        });
        auto built = net::build_peer_connection(g_tx, s_tx, video, std::nullopt, on_frame);
        EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
        if (!built) return;
        pc = *built;
        // The transceiver and the data channel have to be there before create_offer(), since the
        // offer describes what the connection has at that moment.
        EXPECT_TRUE(pc->add_recvonly_video_transceiver());
        if (!with_channel) return;
        auto channel = pc->create_data_channel("input");
        EXPECT_TRUE(channel);
        if (channel) dc = *channel;
    }
    ~TestViewer() {
        // The destructor body runs before the members are destroyed, so the connection is closed
        // while the channels and the video state it was built with still exist.
        if (pc) pc->close_blocking();
    }

    // Offer with every candidate, MAC-bound; then the verified answer is set.
    bool offer_and_answer(bool set_answer = true) {
        // The order matters: setting the local description starts the gathering, and only after
        // GatheringDone is the description read back. The text from create_offer() was written
        // before there were candidates, so sending that one would leave them out.
        auto offer = run(rt, pc->create_offer());
        if (!offer) return false;
        if (!run(rt, pc->set_local_description(*offer))) return false;
        if (!recv_for(gathered, 10s)) return false;
        auto local = pc->local_description();
        if (!local) return false;
        link.viewer_send(rt, offer_msg(link, net::encode_session_description(*local), link.session_id));
        auto answer = link.viewer_until<net::server::SdpAnswer>();
        if (!answer) return false;
        // The MAC is checked over the text exactly as received, before it is decoded. A mismatch
        // is recorded but does not stop the exchange.
        EXPECT_TRUE(proto::relay::verify_sdp_mac(link.key, PeerRole::Host, link.session_id, SdpKind::Answer, answer->sdp,
                                                 answer->mac));
        auto desc = net::decode_session_description(answer->sdp);
        EXPECT_TRUE(desc);
        if (!desc) return false;
        EXPECT_EQ(desc->type, net::SdpType::Answer);
        EXPECT_EQ(net::encode_session_description(*desc), answer->sdp);  // "type" first, then "sdp"
        EXPECT_NE(desc->sdp.find("a=candidate"), std::string::npos) << "the answer carries no candidate";
        // Without the answer the viewer has no remote description and can't connect, while the
        // host has already answered and waits for the connection. Tests of that wait pass false.
        if (!set_answer) return true;
        return run(rt, pc->set_remote_description(*desc)).has_value();
    }

    // The next text on the data channel.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s) {
        // The deadline is fixed once and each read gets only the time left, so events that are not
        // messages can't stretch the wait. A closed channel ends it early with an empty result.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto ev = recv_for(dc->events(), std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!ev) return std::nullopt;
            if (auto* m = std::get_if<net::DataChannelMessage>(&*ev)) return std::string(m->data.begin(), m->data.end());
        }
        return std::nullopt;
    }
    // Skips texts until `want` (or one starting with it) arrives.
    bool text_until(const std::string& want, std::chrono::milliseconds limit = 10s) {
        // Matching is by prefix. A text that does not match is taken off the channel and kept in
        // skipped, so a later call can't find it again; expected texts must be asked for in the
        // order they arrive.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto t = next_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!t) break;
            if (t->starts_with(want)) return true;
            skipped.push_back(*t);
        }
        // Reports a failure of its own besides the caller's, with what came instead. The list goes
        // back to the viewer's creation, not just to the start of this call.
        ADD_FAILURE() << "skipped: " << testing::PrintToString(skipped);
        return false;
    }
    void send(const std::string& text) { EXPECT_TRUE(dc->send_text(text)); }
    // Never cleared, so a test can look back over everything that was passed over, as the
    // clipboard test does.
    std::vector<std::string> skipped;
};

// The member order is part of the design: members are destroyed in reverse, so the viewer and the
// session go before the events, the link and the runtime they refer to.
struct Streaming {
    core::async::Runtime rt;
    std::unique_ptr<Link> link = make_link(rt);
    Events events;
    std::unique_ptr<HostSession> session;
    std::unique_ptr<TestViewer> viewer;

    // Wraps the timings into options through a lambda called on the spot, so that the other
    // constructor does all the building.
    explicit Streaming(host::MediaTimings t = {}) : Streaming([&] {
        host::MediaOptions o;
        o.timings = t;
        return o;
    }()) {}
    explicit Streaming(host::MediaOptions o) {
        // The host session comes first, so it is already there to take the offer when the viewer
        // sends one.
        session = std::make_unique<HostSession>(rt, *link, host::host_media_session(std::move(o)), events);
        viewer = std::make_unique<TestViewer>(rt, *link);
    }
    // Brings the session to the point where video can flow and both opening texts have been read,
    // so later reads start with what the test itself causes. An offer must not have been sent
    // before.
    void start() {
        ASSERT_FALSE(test_display().empty());
        ASSERT_TRUE(viewer->pc && viewer->dc);
        ASSERT_TRUE(viewer->offer_and_answer());
        ASSERT_TRUE(events.wait_for([](const HostEvent& e) { return e == HostEvent(host::event::SessionStarted{"viewer-1"}); }, 15s))
            << events.dump();
        // Read with next_text() and not text_until(), which pins the info text as the very first
        // on the channel. The monitors text may have others before it.
        EXPECT_EQ(viewer->next_text(), R"({"t":"info","unattended":false})");
        EXPECT_TRUE(viewer->text_until(R"({"t":"monitors","list":[{"x":0,"y":0,"w":640,"h":480,"primary":false}],"current":0})"));
    }
};

TEST(WebRtcSession, StreamsDecodableVideoAnswersPingsAndRefusesOthers) {
    Streaming s;
    s.start();
    EXPECT_TRUE(eventually([&] { return *s.viewer->frames >= 3; }, 15s)) << s.events.dump();

    s.viewer->send(R"({"t":"ping","ts":123456})");
    EXPECT_TRUE(s.viewer->text_until(R"({"t":"pong","ts":123456})"));
    s.viewer->send(R"({"t":"chat","text":"merhaba"})");
    EXPECT_TRUE(s.events.wait_for([](const HostEvent& e) { return e == HostEvent(host::event::Chat{"merhaba"}); }));
    s.session->command(host::command::SendChat{"hoş geldin"});
    EXPECT_TRUE(s.viewer->text_until(R"({"t":"chat","text":"hoş geldin"})"));

    // A second viewer asks while the first is being served and must be turned away as busy. The
    // steps after it go on with the first viewer, which shows that the refusal left its session
    // alone.
    auto other = second_viewer_request(s.rt, *s.link);
    std::optional<net::server::ConnectDenied> denied;
    eventually([&] {
        if (auto item = net::try_recv_server_msg(other.stream); item && *item) {
            if (auto* d = std::get_if<net::server::ConnectDenied>(&**item)) denied = *d;
        }
        return denied.has_value();
    });
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->reason, net::DenyReason::Busy);

    EXPECT_TRUE(s.events.wait_log("sent ", 5s)) << s.events.dump();
    EXPECT_TRUE(s.events.wait_log("selected pair: ", 12s));

    // The viewer hears of the end twice, by a text on the data channel and by a bye over
    // signalling.
    s.session->command(host::command::EndSession{});
    EXPECT_TRUE(s.viewer->text_until(R"({"t":"bye"})"));
    expect_bye(*s.link);
    auto r = s.session->result();
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    EXPECT_FALSE((*r)->shutdown_requested);
    EXPECT_TRUE(s.events.wait_log("session ended after ", 1s));
    EXPECT_TRUE(s.events.wait_for([](const HostEvent& e) { return e == HostEvent(host::event::SessionEnded{host::end::Ended{}}); }, 1s));
}

TEST(WebRtcSession, ViewersDataChannelByeEndsTheSessionWithByeBack) {
    Streaming s;
    s.start();
    s.viewer->send(R"({"t":"bye"})");
    EXPECT_TRUE(s.viewer->text_until(R"({"t":"bye"})"));
    auto r = s.session->result();
    ASSERT_TRUE(r && *r);
    // The text has no reason in it; the session reports a plain bye as ended by the user.
    EXPECT_TRUE(s.events.wait_for(
        [](const HostEvent& e) { return e == HostEvent(host::event::SessionEnded{host::end::Bye{net::DenyReason::UserEnded}}); }, 1s));
}

// Relay frames of the viewer through the signalling server.
struct RelayViewer {
    // Built from the link's key and session id, the same two values that bind the offers.
    ViewerRelay relay;
    Link& link;
    RelayViewer(Link& l) : relay(l.key, l.session_id), link(l) {}
    void send(core::async::Runtime& rt, RelayFrameKind kind, std::string_view payload) {
        link.viewer_send(rt, relay.frame(link.session_id, kind, payload));
    }
    std::optional<proto::relay::RelayFrame> next(std::chrono::milliseconds limit = 10s) {
        auto r = link.viewer_until<net::server::RelayData>(limit);
        if (!r) return std::nullopt;
        // Empty when no frame came in time and also when one came but could not be opened.
        return proto::relay::open_relay_frame(relay.receive, r->seq, r->data);
    }
    std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s) {
        // Drops video and other kinds until a text comes. The limit applies to each frame, not to
        // the whole search, so the total wait can be longer while video flows.
        for (;;) {
            auto f = next(limit);
            if (!f) return std::nullopt;
            if (f->kind == RelayFrameKind::Text) return std::string(f->payload.begin(), f->payload.end());
        }
    }
};

TEST(WebRtcSession, HelloWhileStreamingSwitchesToTheRelay) {
    host::MediaTimings t;
    Streaming s(t);
    s.start();
    RelayViewer rv(*s.link);
    rv.send(s.rt, RelayFrameKind::Text, R"({"t":"ping","ts":1})");  // opened and ignored before the Hello
    rv.send(s.rt, RelayFrameKind::Hello, "");
    EXPECT_TRUE(s.events.wait_log("viewer switched to relay (no video over WebRTC)"));
    // The host answers a Hello with its own before anything else, and then begins again with the
    // info text, as on a new data channel.
    auto hello = rv.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, RelayFrameKind::Hello);
    EXPECT_EQ(rv.next_text(), R"({"t":"info","unattended":false})");
    // Real video keeps coming, in pieces ending with VideoLast.
    int units = 0;
    // A unit may be split over several frames, so only the closing VideoLast is counted. Each pass
    // can itself wait up to 2 s for a frame.
    eventually([&] {
        auto f = rv.next(2s);
        if (f && f->kind == RelayFrameKind::VideoLast) ++units;
        return units >= 2;
    }, 15s);
    EXPECT_GE(units, 2);
    rv.send(s.rt, RelayFrameKind::Text, R"({"t":"ping","ts":55})");
    // The first text after the info must be the pong for 55. Had the early ping been answered, its
    // pong with ts 1 would be found here instead.
    EXPECT_EQ(rv.next_text(), R"({"t":"pong","ts":55})");
    std::size_t started = 0;
    // Adds one for each SessionStarted. Two are expected: one for the WebRTC stream and one for
    // the relay that took over from it.
    for (const auto& e : s.events.all()) started += std::holds_alternative<host::event::SessionStarted>(e);
    EXPECT_EQ(started, 2u);

    rv.send(s.rt, RelayFrameKind::Text, R"({"t":"bye"})");
    auto r = s.session->result();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(s.events.wait_log("relay session ended after ", 1s));
}

TEST(WebRtcSession, HelloBeforeTheConnectionGoesToTheRelayAtOnce) {
    Streaming s;
    ASSERT_TRUE(s.viewer->offer_and_answer(false));  // never connects
    RelayViewer rv(*s.link);
    rv.send(s.rt, RelayFrameKind::Hello, "");
    auto hello = rv.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, RelayFrameKind::Hello);
    EXPECT_TRUE(s.events.wait_for([](const HostEvent& e) { return std::holds_alternative<host::event::SessionStarted>(e); }));
    // That line belongs to leaving a running stream. Here nothing was streaming yet, which is also
    // why SessionStarted comes just once.
    EXPECT_FALSE(s.events.has_log("viewer switched to relay (no video over WebRTC)"));
    s.session->command(host::command::EndSession{});
    auto r = s.session->result();
    ASSERT_TRUE(r && *r);
    std::size_t started = 0;
    for (const auto& e : s.events.all()) started += std::holds_alternative<host::event::SessionStarted>(e);
    EXPECT_EQ(started, 1u);
}

TEST(WebRtcSession, NoConnectionWithinTheLimitTimesOutAndDumpSdpLogsCandidates) {
    testsupport::ScopedEnv env;
    env.set("DUMP_SDP", "");  // set, even empty, is enough
    host::MediaTimings t;
    t.connect_wait = 500ms;
    Streaming s(t);
    ASSERT_TRUE(s.viewer->offer_and_answer(false));
    EXPECT_TRUE(s.events.wait_log("[sdp-local] a=candidate:", 1s)) << s.events.dump();
    // Running out of time after a good offer is a normal end: the result is a success and the
    // reason is in the SessionEnded event. In the offer wait the same silence is an error.
    auto r = s.session->result();
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(s.events.wait_for([](const HostEvent& e) {
        return e == HostEvent(host::event::SessionEnded{host::end::Text{"connection timed out"}});
    }, 1s)) << s.events.dump();
}

// A viewer that connects but never opens its data channel: the host stops waiting for it.
TEST(WebRtcSession, DataChannelThatNeverOpensEndsTheSessionWithinItsBound) {
    host::MediaTimings t;
    t.channel_wait = 1s;
    core::async::Runtime rt;
    auto link = make_link(rt);
    Events events;
    HostSession s(rt, *link, session_with(t), events);
    TestViewer viewer(rt, *link, false);
    ASSERT_TRUE(viewer.pc);
    ASSERT_TRUE(viewer.offer_and_answer());
    ASSERT_TRUE(events.wait_for([](const HostEvent& e) { return std::holds_alternative<host::event::SessionStarted>(e); }, 15s))
        << events.dump();
    // SessionStarted comes with the connection and does not wait for the data channel, so the
    // channel's limit of 1 s can be timed from here. The 5 s allowed leave room for a slow
    // machine.
    const auto started = std::chrono::steady_clock::now();
    auto r = s.result(10s);
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(events.wait_for([](const HostEvent& e) {
        return e == HostEvent(host::event::SessionEnded{host::end::Text{"data channel did not open"}});
    }, 1s)) << events.dump();
    expect_bye(*link);
}

// The statistics line while units flow: once a period, frames and kbit/s of what was written.
TEST(WebRtcSession, SentFramesAreReportedOncePerSecond) {
    ScriptedCapture capture;
    host::MediaOptions o;
    // Scripted units replace the captured screen, so the size of each one is known and the
    // reported rate can be worked out exactly.
    o.start_capture = capture.starter();
    Streaming s(std::move(o));
    s.start();
    ASSERT_TRUE(capture.wait_started());
    std::atomic<bool> stop{false};
    // One unit of 8,333 bytes every 20 ms makes at most about 50 a second.
    std::thread feeder([&] {
        while (!stop.load()) {
            capture.push(fake_unit(8'333, true));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::string> lines;
    EXPECT_TRUE(eventually([&] {
        // events.all() returns the whole history each time, so the list is rebuilt on every poll;
        // otherwise the first line would be counted twice and look like two.
        lines.clear();
        for (const auto& e : s.events.all()) {
            if (auto* l = std::get_if<host::event::Log>(&e); l && l->text.starts_with("sent ")) lines.push_back(l->text);
        }
        return lines.size() >= 2;
    }, 15s)) << s.events.dump();
    // The feeder has to be stopped and joined before any assertion that can return from the test,
    // because destroying a joinable std::thread calls std::terminate. That is why the check above
    // is an EXPECT.
    stop.store(true);
    feeder.join();
    for (const auto& line : lines) {
        unsigned frames = 0, kbps = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "sent %u frames, %u kbit/s", &frames, &kbps), 2) << line;
        // sscanf is content once both numbers are read and ignores what follows. Formatting them
        // again and comparing makes the whole line exact.
        EXPECT_EQ(line, fmt::format("sent {} frames, {} kbit/s", frames, kbps));
        EXPECT_GT(frames, 0u);
        // The rate is computed from the bytes and rounded down once, at the end: 50 frames give 50
        // · 8,333 · 8 = 3,333,200 bits, reported as 3333 kbit/s.
        EXPECT_EQ(kbps, frames * 8'333u * 8 / 1000) << line;
    }
    s.session->command(host::command::EndSession{});
    auto r = s.session->result();
    ASSERT_TRUE(r && *r);
}

// The signalling connection goes during streaming: the session streams and serves the data
// channel on, tells the host task (which registers again beside it), and sends no signalling bye
// at its end.
TEST(WebRtcSession, LostSignallingWhileStreamingIsReportedAndTheSessionGoesOn) {
    Streaming s;
    s.start();
    EXPECT_TRUE(eventually([&] { return *s.viewer->frames >= 1; }, 15s));
    // At least two connections must go, the host's and the viewer's.
    EXPECT_GE(s.link->server.drop_all(), 2u);
    EXPECT_TRUE(eventually([&] { return !s.session->signalling_lost().empty(); }));
    EXPECT_EQ(s.session->signalling_lost(), std::vector<std::string>{"signal closed"});
    // Taken after the loss, so the three further frames can't be ones counted before it.
    const int frames = *s.viewer->frames;
    EXPECT_TRUE(eventually([&] { return *s.viewer->frames >= frames + 3; }, 10s));
    s.viewer->send(R"({"t":"ping","ts":77})");
    EXPECT_TRUE(s.viewer->text_until(R"({"t":"pong","ts":77})"));
    EXPECT_FALSE(s.session->done());
    s.session->command(host::command::EndSession{});
    EXPECT_TRUE(s.viewer->text_until(R"({"t":"bye"})"));
    auto r = s.session->result();
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
    // Still one report: ending the session must not add a second for the same loss.
    EXPECT_EQ(s.session->signalling_lost().size(), 1u);
}

// On the data channel the clipboard watcher is held to the channel's message limit: 140,000 line
// feeds (a 280,022-byte message) are logged once and never sent; 130,000 (260,022 bytes) arrive.
TEST(WebRtcSession, ClipTextsAreMeasuredAgainstTheDataChannelLimit) {
    Streaming s;
    s.start();  // its monitors text comes after the watcher has read what is there
    // JSON writes a line feed as two characters, so 140,000 of them take 280,000 bytes, and the
    // text around them adds 22. The limit is thus measured on the encoded message, not on the
    // clipboard text.
    core::extras::write_clipboard_text(std::string(140'000, '\n'));
    EXPECT_TRUE(s.events.wait_log("clipboard text too large for the session: 280022 bytes")) << s.events.dump();
    const std::string fits(130'000, '\n');
    core::extras::write_clipboard_text(fits);
    EXPECT_TRUE(s.viewer->text_until(core::extras::encode_extra(core::extras::Clip{fits}), 15s));
    // Reading up to the text that fits put all earlier ones into skipped, so a clip found there
    // would be the oversized one. The failure message shows only its first 40 characters.
    for (const auto& t : s.viewer->skipped) EXPECT_FALSE(t.starts_with(R"({"t":"clip")")) << t.substr(0, 40);
    std::size_t logged = 0;
    for (const auto& e : s.events.all()) {
        if (auto* l = std::get_if<host::event::Log>(&e); l && l->text.starts_with("clipboard text too large")) ++logged;
    }
    EXPECT_EQ(logged, 1u);
    s.session->command(host::command::EndSession{});
    auto r = s.session->result();
    ASSERT_TRUE(r && *r);
}

// ---- without a UDP path between the two sides ----

// The viewer's UDP is cut while streaming: the connection reports disconnected (after about 4 s)
// and then failed (after about 10 s). Disconnected for longer than the limit ends the session with
// "connection lost"; with a long limit, failed does.
TEST(WebRtcSession, ConnectionLostWhileStreaming) {
    struct Case {
        const char* name;
        std::chrono::seconds disconnected_limit;
    };
    // With 1 s the disconnected state runs out its limit long before the connection fails. With
    // 120 s that limit can't be reached in time, so the end must come from the failed state.
    for (const auto& c : {Case{"disconnected for longer than the limit", 1s}, Case{"failed", 120s}}) {
        SCOPED_TRACE(c.name);
        host::MediaTimings t;
        t.disconnected_limit = c.disconnected_limit;
        Streaming s(t);
        s.start();
        ASSERT_TRUE(eventually([&] { return *s.viewer->frames >= 1; }, 15s));
        testsupport::UdpBlock block;
        // Skipping returns from the whole test, not just from this row.
        if (!block.ok()) GTEST_SKIP() << block.why();
        const auto cut = std::chrono::steady_clock::now();
        auto r = s.session->result(40s);
        ASSERT_TRUE(r && *r) << (r && !*r ? r->error().text() : "");
        EXPECT_TRUE(s.events.wait_for([](const HostEvent& e) {
            return e == HostEvent(host::event::SessionEnded{host::end::Text{"connection lost"}});
        }, 1s)) << s.events.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - cut, 30s);
    }
}

// UDP is cut before the connection is up and the checks give up: the connection fails. The host
// waits for the viewer, who goes to the relay on a failure: its Hello still finds the session. A
// viewer that never comes ends it at the connect limit with "connection failed".
TEST(WebRtcSession, ConnectionFailedWhileConnecting) {
    testsupport::ScopedEnv env;
    // Set before Streaming builds the session and the viewer, so that both connections are made
    // with it in place.
    env.set("ICE_MAX_REQ", "2");
    for (const bool hello : {false, true}) {
        SCOPED_TRACE(hello ? "the viewer follows to the relay" : "the viewer never comes");
        host::MediaTimings t;
        // Without a Hello the session has to run into this limit, so it is kept at 20 s. With one,
        // 60 s keep the limit from ending the session while the test waits for both sides to fail.
        t.connect_wait = hello ? 60s : 20s;
        Streaming s(t);
        testsupport::UdpBlock block;
        if (!block.ok()) GTEST_SKIP() << block.why();
        // Offer and answer travel through the signalling server, so the exchange succeeds although
        // UDP is cut.
        ASSERT_TRUE(s.viewer->offer_and_answer());
        ASSERT_TRUE(eventually([&] {
            auto st = s.viewer->states.try_recv();
            return st && *st == net::PeerState::Failed;
        }, 20s)) << "the test's own connection did not fail";
        if (!hello) {
            auto r = s.session->result(40s);
            ASSERT_TRUE(r && *r);
            EXPECT_TRUE(s.events.wait_for([](const HostEvent& e) {
                return e == HostEvent(host::event::SessionEnded{host::end::Text{"connection failed"}});
            }, 1s)) << s.events.dump();
            continue;
        }
        // After the host's own failure.
        ASSERT_TRUE(s.events.wait_log("connection failed before it was up; waiting for the viewer on the relay", 20s))
            << s.events.dump();
        // The failure alone must not end the session, or the Hello sent next would find nobody.
        EXPECT_FALSE(s.session->done());
        RelayViewer rv(*s.link);
        rv.send(s.rt, RelayFrameKind::Hello, "");
        auto back = rv.next();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, RelayFrameKind::Hello);
        EXPECT_TRUE(s.events.wait_log("relay mode (443 fallback)"));
        s.session->command(host::command::EndSession{});
        auto r = s.session->result();
        ASSERT_TRUE(r && *r);
        EXPECT_TRUE(s.events.wait_log("relay session ended after ", 1s));
    }
}

}  // namespace
