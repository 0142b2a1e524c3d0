// The session road up to the running phase: every wait with its denials and time-outs, the
// MAC-bound answer, Disconnect in each phase, and whole WebRTC sessions against a scripted host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/net/sdp_json.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/viewer/viewer_harness.hpp"
#include "tools/signal-server/fixture.hpp"
#include "tools/signal-server/server_wire.hpp"

namespace {

using namespace viewertest;
namespace ev = core::viewer::event;
namespace cmd = core::viewer::command;
namespace vend = core::viewer::end;
namespace net = core::net;
using net::DenyReason;

// The viewer is always given this password; a test makes the two sides disagree by handing another
// one to the host.
const std::string kPassword = "parola12";

// Must match the viewer's own encoding to the letter, key order included, because saw() compares
// whole texts. Doubled braces are fmt's escape: for "s1" and "user_ended" the result is
// {"t":"bye","session_id":"s1","reason":"user_ended"}.
std::string bye_text(const std::string& session_id, const std::string& reason) {
    return fmt::format(R"({{"t":"bye","session_id":"{}","reason":"{}"}})", session_id, reason);
}

// Members are destroyed in reverse order, so the host goes first, then the server, then the
// runtime they work with, and the environment last. Viewers are locals of the test bodies and are
// gone before any of these.
struct Session : ::testing::Test {
    ViewerEnv env;
    core::async::Runtime rt;
    tools::signal_server::SignalServer server;
    std::unique_ptr<TestHost> host;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // server that has no usable URL or with a null host.
        ASSERT_TRUE(server.start());
        host = std::make_unique<TestHost>(rt, server.url(), env.key_path("host.key"));
    }
    // The host's constructor has already waited for its registration, so its id is known here.
    // Options are taken by value, so a test can shorten or lengthen one limit for its own viewer
    // alone.
    std::unique_ptr<ViewerRun> start_viewer(core::viewer::ViewerOptions o = fast_options()) {
        return std::make_unique<ViewerRun>(rt, viewer_config(env, server.url(), host->id(), kPassword), o);
    }
    // Waits instead of looking once, because the viewer can report its end before the server has
    // recorded the message. Without the wait, a check right after wait_end() would be a race.
    bool saw(const std::string& text, std::chrono::milliseconds limit = 3s) {
        return server.wait_seen([&](const std::vector<tools::signal_server::SeenMsg>& seen) {
            for (const auto& m : seen) {
                if (m.text == text) return true;
            }
            return false;
        }, limit);
    }
    // Looks once, without waiting, at what was recorded since the last clear_seen(). Call it after
    // something that proves the messages have arrived, such as saw().
    std::size_t byes_from(const std::string& device_id) {
        std::size_t n = 0;
        for (const auto& m : server.seen()) n += (m.tag == "bye" && m.device_id == device_id) ? 1 : 0;
        return n;
    }
};

// ---- a server that registers the viewer and then answers nothing ----

struct SilentServer {
    // Guards after_request, request_at and presence_sent, which the script writes while the test
    // thread reads them.
    std::mutex m;
    std::vector<std::string> after_request;  // texts the viewer sent after connect_request
    // Stays at the clock's zero point until the connect request has come, which is how a test can
    // tell that it arrived.
    std::chrono::steady_clock::time_point request_at;
    // Set it before start(), as the script reads it without the lock. The offsets all count from
    // request_at, not from one another, so they have to ascend.
    std::vector<std::chrono::milliseconds> presence_after;  // unrelated messages, from the request on
    std::size_t presence_sent = 0;
    std::unique_ptr<signaltest::ScriptedServer> server;

    std::size_t presences() {
        std::lock_guard lock(m);
        return presence_sent;
    }

    // Plays the server's half of the registration without checking what the viewer sends:
    // challenge, read, registered, read. After the connect request it sends no reply to it, so the
    // viewer is left in its wait for the session.
    void start() {
        server = std::make_unique<signaltest::ScriptedServer>([this](signaltest::Ws& ws) {
            signaltest::send_text(ws, tools::signal_server::encode_server_msg(
                                          net::ServerMsg{net::server::Challenge{1, signaltest::random_nonce_b64()}}));
            (void)signaltest::read_text(ws);  // register
            signaltest::send_text(ws, tools::signal_server::encode_server_msg(
                                          net::ServerMsg{net::server::Registered{"111222333", std::nullopt}}));
            (void)signaltest::read_text(ws);  // connect_request
            {
                // The lock is held just for the assignment. Held through the sleeps below, it
                // would block a test that polls request_at or presences().
                std::lock_guard lock(m);
                request_at = std::chrono::steady_clock::now();
            }
            for (auto d : presence_after) {
                // Sleeping until a fixed moment keeps delays from adding up: a late first message
                // does not push back the second and third.
                std::this_thread::sleep_until(request_at + d);
                signaltest::send_text(ws, R"({"t":"presence","device_id":"123456789","online":true})");
                // Counted after the send, so once presences() equals the size of the list, every
                // message has been handed to the socket.
                std::lock_guard lock(m);
                ++presence_sent;
            }
            // Nothing breaks out of this loop; only an exception from read_text can leave it. The
            // read comes before the lock, so a test can look at after_request while the script is
            // blocked waiting for text.
            for (;;) {
                std::string t = signaltest::read_text(ws);
                std::lock_guard lock(m);
                after_request.push_back(std::move(t));
            }
        });
    }
};

// The end must be the wait's own time-out text, and Connecting must be the first event, reported
// before anything came of the attempt.
TEST(SessionCreated, ServerDidNotAnswer) {
    ViewerEnv env;
    core::async::Runtime rt;
    SilentServer s;
    s.start();
    ViewerRun viewer(rt, viewer_config(env, s.server->url(), "123456789", kPassword));
    std::vector<ViewerEvent> before;
    auto end = viewer.wait_end(10s, &before);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"server did not answer"}});
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(std::holds_alternative<ev::Connecting>(before.front()));
}

// Proves the restart by timing. Messages come 1, 2 and 3 s after the request and the command about
// 4 s after it, so the end is due near 6 s. If messages did not restart the 2 s limit, the end
// would come at 2 s; if the command did not, at about 5 s, just 1 s after it.
TEST(SessionCreated, UnrelatedMessagesAndCommandsRestartTheLimit) {
    ViewerEnv env;
    core::async::Runtime rt;
    SilentServer s;
    // The server speaks every half of the limit: however late a message is sent or read on a busy
    // machine, it comes well inside the limit that the one before it started.
    auto options = fast_options();
    const auto limit = options.timings.session_created = 2000ms;
    s.presence_after = {1000ms, 2000ms, 3000ms};
    s.start();
    ViewerRun viewer(rt, viewer_config(env, s.server->url(), "123456789", kPassword), options);
    // A command other than Disconnect restarts it too: sent half a limit after the last message.
    ASSERT_TRUE(testsupport::eventually([&] { return s.presences() == s.presence_after.size(); }, 30s))
        << s.presences() << " of the server's messages sent";
    std::this_thread::sleep_for(limit / 2);
    // Taken before the command is sent, while ended_at is taken after the end was seen. Both
    // errors lengthen the measured time, so a slow machine cannot break the lower bounds below.
    const auto command_at = std::chrono::steady_clock::now();
    viewer.command(cmd::SendChat{"nobody hears this"});
    auto end = viewer.wait_end(10s);
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"server did not answer"}});
    std::lock_guard lock(s.m);
    // With the values above this asks for more than 3000 + 2000 = 5000 ms since the request.
    EXPECT_GT(ended_at - s.request_at, s.presence_after.back() + limit);
    EXPECT_GT(ended_at - command_at, limit);
}

// Before the server has created a session there is no session id that a bye could name, so
// Disconnect must end the viewer without sending anything more.
TEST(SessionCreated, DisconnectBeforeTheSessionSendsNoBye) {
    ViewerEnv env;
    core::async::Runtime rt;
    SilentServer s;
    s.start();
    {
        // The inner scope destroys the viewer, which waits for its task to finish. After that it
        // can send nothing new, and the sleep below leaves time for what was already on its way.
        ViewerRun viewer(rt, viewer_config(env, s.server->url(), "123456789", kPassword));
        ASSERT_TRUE(testsupport::eventually([&] {
            std::lock_guard lock(s.m);
            return s.request_at != std::chrono::steady_clock::time_point{};
        })) << "the connect request did not arrive";
        viewer.command(cmd::Disconnect{});
        auto end = viewer.wait_end(5s);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    }
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(s.m);
    // front() is evaluated only when the expectation fails, and then the vector has at least one
    // element.
    EXPECT_TRUE(s.after_request.empty()) << s.after_request.front();
}

// Asks for a fixed id in place of host->id(). The refusal comes from the server, so the end is a
// ServerError and not the Denied that a host's refusal gives.
TEST_F(Session, TargetOffline) {
    auto viewer = std::make_unique<ViewerRun>(rt, viewer_config(env, server.url(), "987654321", kPassword));
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::ServerError{net::ServerErrorCode::TargetOffline}});
}

TEST_F(Session, HostDidNotAnswer) {
    auto viewer = start_viewer();
    // Seeing the request at the host shows that the server did its part. The time-out that follows
    // is therefore the wait for the host, with a text different from "server did not answer".
    ASSERT_TRUE(host->expect<net::server::IncomingRequest>());
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Failed{"host did not answer"}});
}

TEST_F(Session, HostDenies) {
    // What the host puts in its refusal, and the reason the viewer must end with. A refusal that
    // gives no reason has to show as plain Denied.
    struct Case {
        std::optional<DenyReason> sent;
        DenyReason shown;
    };
    for (const auto& c : {Case{DenyReason::Busy, DenyReason::Busy}, Case{DenyReason::Locked, DenyReason::Locked},
                          Case{std::nullopt, DenyReason::Denied}}) {
        auto viewer = start_viewer();
        auto req = host->expect<net::server::IncomingRequest>();
        ASSERT_TRUE(req);
        // The third field is where accept() puts the host's PAKE message. A denial starts no key
        // exchange, so it stays empty.
        host->send(net::ClientMsg{net::client::ConsentDecision{req->session_id, net::ConsentDecision::Deny,
                                                               std::nullopt, c.sent}});
        auto end = viewer->wait_end();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, ViewerEnd{vend::Denied{c.shown}});
    }
}

// The host accepts and checks the viewer's MAC but never sends its own, so the viewer sits in the
// approval wait until its 1500 ms from fast_options() run out. That end counts as a denial, unlike
// the other time-outs, which are Failed.
TEST_F(Session, ConsentTimeout) {
    auto viewer = start_viewer();
    auto p = host->accept(kPassword);
    ASSERT_TRUE(p);
    auto ok = host->check_viewer_confirm(*p);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    std::vector<ViewerEvent> before;
    auto end = viewer->wait_end(10s, &before);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Denied{DenyReason::ConsentTimeout}});
    const bool awaiting = std::any_of(before.begin(), before.end(), [](const ViewerEvent& e) {
        return std::holds_alternative<ev::AwaitingApproval>(e);
    });
    EXPECT_TRUE(awaiting);
}

// Different passwords do not make the PAKE itself fail: accept() still returns a pairing, but the
// two sides hold different keys. The mismatch first shows in the confirm MAC, so ok is set (a
// confirm came) while *ok is false (it does not match).
TEST_F(Session, WrongPasswordFoundByTheHost) {
    auto viewer = start_viewer();
    auto p = host->accept("another-password");
    ASSERT_TRUE(p);
    auto ok = host->check_viewer_confirm(*p);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
    host->send(net::ClientMsg{net::client::Bye{p->session_id, DenyReason::WrongPassword}});
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Denied{DenyReason::WrongPassword}});
}

TEST_F(Session, WrongPasswordFoundByTheViewer) {
    auto viewer = start_viewer();
    auto p = host->accept("another-password");
    ASSERT_TRUE(p);
    // Asks only that a confirm arrived and leaves its verdict aside, so that the viewer has to be
    // the one to find the mismatch.
    ASSERT_TRUE(host->check_viewer_confirm(*p));
    host->send_confirm(*p);  // a host that does not check: its MAC cannot match
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Denied{DenyReason::WrongPassword}});
    // The host has not noticed anything, so the viewer must tell it, and with wrong_password
    // rather than user_ended.
    EXPECT_TRUE(saw(bye_text(p->session_id, "wrong_password")));
}

// The same bye without a reason has two meanings. Here approval has not been given, so it reads as
// a refusal; after approval it reads as UserEnded, as the "bye without reason" case of
// AnswerChecks expects.
TEST_F(Session, ByeWithoutReasonBeforeApprovalIsDenied) {
    auto viewer = start_viewer();
    auto p = host->accept(kPassword);
    ASSERT_TRUE(p);
    host->send(net::ClientMsg{net::client::Bye{p->session_id, std::nullopt}});
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::Denied{DenyReason::Denied}});
}

// A bye that names another session ends none of this one's waits; this session's own bye ends it
// with a log line that says in which wait and with what reason.
TEST_F(Session, AByeOfAnotherSessionIsDroppedAndTheOwnOneIsLogged) {
    auto viewer = start_viewer();
    auto p = host->accept(kPassword);
    ASSERT_TRUE(p);
    auto ok = host->check_viewer_confirm(*p);
    ASSERT_TRUE(ok && *ok);
    const std::string foreign = R"({"t":"bye","session_id":"another","reason":"user_ended"})";
    // send_raw delivers the text to the viewer by its device id, so it can name a session that
    // this host has no part in.
    ASSERT_TRUE(server.send_raw(p->viewer_id, foreign));  // awaiting approval
    host->send_confirm(*p);
    // The offer is the proof that the first foreign bye was ignored: a viewer that had ended in
    // the approval wait would send none.
    auto offer = host->expect_offer(*p);
    ASSERT_TRUE(offer) << "the session ended on another session's bye";
    ASSERT_TRUE(server.send_raw(p->viewer_id, foreign));  // awaiting the answer
    std::vector<ViewerEvent> before;
    // 500 ms is far below the 3000 ms the viewer waits for an answer, so the wait's own limit
    // cannot cause an end here.
    EXPECT_FALSE(viewer->wait_end(500ms, &before)) << "the session ended on another session's bye";
    host->send(net::ClientMsg{net::client::Bye{p->session_id, std::nullopt}});
    auto end = viewer->wait_end(10s, &before);
    ASSERT_TRUE(end);
    // UserEnded and not Denied, because the host had already approved when its bye came.
    EXPECT_EQ(*end, ViewerEnd{vend::Denied{DenyReason::UserEnded}});
    std::vector<std::string> lines;
    for (const auto& e : before) {
        if (const auto* l = std::get_if<ev::Log>(&e)) lines.push_back(l->text);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "bye without a reason while waiting for the host's answer"),
              lines.end());
}

TEST_F(Session, AnswerChecks) {
    // act plays the host once the offer is in. When bye is true the viewer must have sent a
    // user_ended bye; false means that this is not checked, not that a bye is forbidden.
    struct Case {
        const char* name;
        std::function<void(TestHost&, const Pairing&, const std::string& offer)> act;
        ViewerEnd want;
        bool bye;
    };
    const std::vector<Case> cases = {
        {"bad MAC",
         [](TestHost& h, const Pairing& p, const std::string&) {
             // The SDP has a sha-256 fingerprint, so only the MAC can be the cause of the end. It
             // goes out through send() because send_answer() would compute a matching MAC.
             const std::string sdp = R"({"type":"answer","sdp":"v=0\r\na=fingerprint:sha-256 AA:BB\r\n"})";
             h.send(net::ClientMsg{net::client::SdpAnswer{p.session_id, sdp, "AAAA"}});
         },
         vend::Failed{"answer MAC invalid"}, true},
        {"no fingerprint",
         [](TestHost& h, const Pairing& p, const std::string&) {
             // send_answer() adds a valid MAC, so the answer gets past that check and is refused
             // only for its sha-1 fingerprint.
             h.send_answer(p, R"({"type":"answer","sdp":"v=0\r\na=fingerprint:sha-1 AA:BB\r\n"})");
         },
         vend::Failed{"answer has no sha-256 DTLS fingerprint"}, true},
        {"no answer", [](TestHost&, const Pairing&, const std::string&) {}, vend::Failed{"host did not answer"}, false},
        {"bye without reason",
         [](TestHost& h, const Pairing& p, const std::string&) {
             h.send(net::ClientMsg{net::client::Bye{p.session_id, std::nullopt}});
         },
         vend::Denied{DenyReason::UserEnded}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ViewerEnv unsets this variable. It has to be set before the viewer starts, since the
        // test counts the viewer's [sdp-local] lines further down.
        env.env.set("DUMP_SDP", "");
        auto viewer = start_viewer();
        auto p = admit(*host, kPassword);
        ASSERT_TRUE(p);
        auto offer = host->expect_offer(*p);
        ASSERT_TRUE(offer) << "offer missing or its MAC does not verify";
        c.act(*host, *p, *offer);
        std::vector<ViewerEvent> before;
        auto end = viewer->wait_end(10s, &before);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, c.want);
        if (c.bye) {
            EXPECT_TRUE(saw(bye_text(p->session_id, "user_ended")));
        }
        // Each case gets as far as the offer, whatever the host does next. The events before the
        // end must therefore hold both the authentication line and at least one local candidate.
        std::size_t candidate_logs = 0;
        bool authenticated = false;
        for (const auto& e : before) {
            if (auto* l = std::get_if<ev::Log>(&e)) {
                candidate_logs += l->text.starts_with("[sdp-local] a=candidate") ? 1 : 0;
                authenticated |= l->text == "host authenticated";
            }
        }
        EXPECT_TRUE(authenticated);
        EXPECT_GT(candidate_logs, 0u);
    }
}

TEST_F(Session, DisconnectInEachPhaseSendsByeUserEnded) {
    // reach plays the host until the viewer is in the named phase. The Pairing it returns supplies
    // the session id and viewer id for the bye checks; nullopt means that the phase was not
    // reached.
    struct Case {
        const char* phase;
        std::function<std::optional<Pairing>(Session&)> reach;
    };
    const std::vector<Case> cases = {
        {"awaiting acceptance",
         [](Session& s) -> std::optional<Pairing> {
             auto req = s.host->expect<net::server::IncomingRequest>();
             if (!req) return std::nullopt;
             // SessionCreated goes to the viewer as this goes to the host; give it time to arrive,
             // or the Disconnect may win the race and (rightly) end without a bye.
             std::this_thread::sleep_for(300ms);
             // No key exchange has taken place in this phase, so the key stays empty. The checks
             // below use only the two ids.
             return Pairing{req->session_id, req->viewer_id, req->viewer_pubkey, {}};
         }},
        {"awaiting approval",
         [](Session& s) -> std::optional<Pairing> {
             auto p = s.host->accept(kPassword);
             // The arrival of the viewer's confirm is the sign that it has handled the acceptance
             // and now waits for approval.
             if (!p || !s.host->check_viewer_confirm(*p)) return std::nullopt;
             return p;
         }},
        {"awaiting the answer",
         [](Session& s) -> std::optional<Pairing> {
             auto p = admit(*s.host, kPassword);
             // An offer at the host means that the viewer has nothing left to do but wait for the
             // answer.
             if (!p || !s.host->expect_offer(*p)) return std::nullopt;
             return p;
         }},
        {"connecting",
         [](Session& s) -> std::optional<Pairing> {
             auto p = admit(*s.host, kPassword);
             if (!p) return std::nullopt;
             auto offer = s.host->expect_offer(*p);
             if (!offer) return std::nullopt;
             HostPeer peer(s.rt);
             auto answer = peer.answer(*offer);
             if (!answer) return std::nullopt;
             run(s.rt, peer.pc->close());  // gone before the viewer can reach it
             s.host->send_answer(*p, *answer);
             // Leaves the viewer time to receive and apply the answer. The closed peer cannot
             // connect and the connect limit is 6000 ms, so it is still in this phase when the
             // Disconnect comes.
             std::this_thread::sleep_for(300ms);
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        // Without this, byes of earlier rounds would be counted below and the exact count of one
        // would not hold.
        server.clear_seen();
        auto viewer = start_viewer();
        auto p = c.reach(*this);
        ASSERT_TRUE(p);
        viewer->command(cmd::Disconnect{});
        auto end = viewer->wait_end();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
        EXPECT_TRUE(saw(bye_text(p->session_id, "user_ended")));
        // The destructor waits for the viewer's task, so the count is taken after the viewer has
        // done all its sending. Exactly one bye is allowed, not merely at least one.
        viewer.reset();
        EXPECT_EQ(byes_from(p->viewer_id), 1u);
    }
}

// A STUN server that never answers keeps the stack gathering well past the viewer's bound. At the
// bound the offer goes with the candidates gathered so far; a Disconnect during the wait ends it.
// Either comes within a second or two; half the wait they cut short tells them apart from it on
// however busy a machine (the stack's own gathering with 40 requests lasts about 40 s).
TEST_F(Session, GatheringThatNeverEndsIsBoundedAndDisconnectEndsIt) {
    SilentUdpPort stun;
    ASSERT_NE(stun.port, 0);
    // Set before any viewer starts. With the port that never replies and 40 requests, gathering
    // outlasts both rounds.
    env.env.set("ICE_URLS", fmt::format("stun:127.0.0.1:{}", stun.port)).set("ICE_MAX_REQ", "40");
    for (const bool disconnect : {false, true}) {
        SCOPED_TRACE(disconnect ? "Disconnect while gathering" : "gathering bound");
        server.clear_seen();
        auto o = fast_options();
        // For the Disconnect round the bound is 30 s, so an end within half of it, 15 s, can only
        // be the command's doing. The other round uses a bound of 1 s and expects the offer soon
        // after it.
        o.timings.gathering = disconnect ? 30s : 1s;
        auto viewer = start_viewer(o);
        auto p = admit(*host, kPassword);
        ASSERT_TRUE(p);
        const auto admitted = std::chrono::steady_clock::now();
        if (disconnect) {
            // Lets the viewer take in the host's confirm and start gathering, so that the
            // Disconnect lands in that wait and not in the one before.
            std::this_thread::sleep_for(300ms);
            viewer->command(cmd::Disconnect{});
            auto end = viewer->wait_end(10s);
            ASSERT_TRUE(end);
            EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
            EXPECT_LT(std::chrono::steady_clock::now() - admitted, o.timings.gathering / 2) << "the Disconnect waited";
            EXPECT_TRUE(saw(bye_text(p->session_id, "user_ended")));
            // Ending during gathering must not let the unfinished offer slip out on the way.
            for (const auto& m : server.seen()) EXPECT_NE(m.tag, "sdp_offer") << "an offer went out";
            continue;
        }
        auto offer = host->expect_offer(*p);
        ASSERT_TRUE(offer) << "no offer after the bound";
        EXPECT_LT(std::chrono::steady_clock::now() - admitted, 20s) << "the offer waited for the stack's gathering";
        auto desc = net::decode_session_description(*offer);
        ASSERT_TRUE(desc);
        EXPECT_NE(desc->sdp.find("a=candidate"), std::string::npos) << "the host candidate gathered so far";
        // Nothing has read this viewer's events yet, so before collects them from the start,
        // including the log line written when the bound was reached.
        std::vector<ViewerEvent> before;
        viewer->command(cmd::Disconnect{});
        auto end = viewer->wait_end(10s, &before);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
        bool logged = false;
        for (const auto& e : before) {
            if (auto* l = std::get_if<ev::Log>(&e)) logged |= l->text.starts_with("ICE gathering not complete at its bound");
        }
        EXPECT_TRUE(logged);
    }
}

// After the answer, without TAVRUNE_FORCE_WS_FALLBACK: connected goes on over WebRTC; failed,
// closed, the end of the state reports and the limit go to the relay; Disconnect ends here; other
// states and commands change nothing.
TEST(AwaitConnection, EveryWayTheWaitEnds) {
    ViewerEnv env;  // TAVRUNE_FORCE_WS_FALLBACK unset
    core::async::Runtime rt;
    using core::viewer::Connecting;
    using core::net::PeerState;
    // Everything a case feeds to the wait. end_states and drop_commands destroy a sender, which
    // tells the wait that no more reports or commands will come, as opposed to none having come so
    // far.
    struct Case {
        const char* name;
        std::vector<PeerState> states;
        bool end_states = false;
        std::vector<ViewerCommand> commands;
        bool drop_commands = false;
        Connecting want;
        bool after_limit = false;  // only the limit could have ended it
    };
    const std::vector<Case> cases = {
        {"connected", {PeerState::New, PeerState::Connecting, PeerState::Connected}, false, {}, false, Connecting::connected},
        {"failed", {PeerState::Connecting, PeerState::Failed}, false, {}, false, Connecting::relay},
        {"closed", {PeerState::Connecting, PeerState::Closed}, false, {}, false, Connecting::relay},
        {"reports ended", {PeerState::Connecting}, true, {}, false, Connecting::relay},
        {"limit", {PeerState::New, PeerState::Connecting, PeerState::Disconnected}, false,
         {cmd::SendChat{"erken"}, cmd::Input{core::extras::Wheel{1}}}, false, Connecting::relay, true},
        {"disconnect", {PeerState::Connecting}, false, {cmd::Disconnect{}}, false, Connecting::ended_here},
        {"commands gone", {PeerState::Connecting}, false, {}, true, Connecting::ended_here},
    };
    // Tells the cases apart by time as well as by result: the "limit" case must take at least this
    // long, and all others must finish sooner.
    const auto limit = 600ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both senders stay alive in this scope during the wait unless a case resets them. Letting
        // one go early would turn any case into "reports ended" or "commands gone".
        auto [s_tx, s_rx] = core::async::make_channel<PeerState>();
        auto [c_tx, c_rx] = core::async::make_channel<ViewerCommand>();
        // Everything is queued before the wait starts, so the order of the input is fixed and no
        // second thread is needed.
        for (auto st : c.states) s_tx.send(st);
        if (c.end_states) s_tx.reset();
        for (const auto& command : c.commands) c_tx.send(command);
        if (c.drop_commands) c_tx.reset();
        const auto t0 = std::chrono::steady_clock::now();
        const Connecting got = run(rt, core::viewer::await_connection(s_rx, c_rx, limit));
        EXPECT_EQ(got, c.want);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.after_limit) {
            EXPECT_GE(took, limit);
        } else {
            EXPECT_LT(took, limit);
        }
    }
}

// ---- whole WebRTC sessions ----

std::optional<std::string> next_dc_text(net::DataChannel& dc, std::chrono::milliseconds limit,
                                        const std::function<bool(const std::string&)>& pred) {
    // Polls from the test thread, which is no coroutine. Other events and texts that pred refuses
    // are taken from the channel and dropped, so a later call cannot find them.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto e = dc.events().try_recv();
        if (!e) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        if (auto* m = std::get_if<net::DataChannelMessage>(&*e)) {
            std::string t(m->data.begin(), m->data.end());
            if (pred(t)) return t;
        }
    }
    return std::nullopt;
}

// Gives up only at the limit, even when the channel closes earlier. With a limit of zero it
// returns without looking.
template <class T>
std::optional<T> recv_within(core::async::Receiver<T>& rx, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto v = rx.try_recv()) return v;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Filled in the order pairing, peer, dc, so the first empty member shows where the set-up stopped,
// and a set dc implies the other two. It owns the host's peer, so keep it for as long as the
// session has to stay up.
struct Connected {
    std::optional<Pairing> pairing;
    std::unique_ptr<HostPeer> peer;
    std::optional<net::DataChannel> dc;
};

// Plays the host from admission to an open connection. The viewer creates the data channel, so its
// arrival in peer->channels shows that the connection works. Each failed step returns early with
// the rest left empty, and callers test dc.
Connected connect_webrtc(Session& s) {
    Connected c;
    c.pairing = admit(*s.host, kPassword);
    if (!c.pairing) return c;
    auto offer = s.host->expect_offer(*c.pairing);
    if (!offer) return c;
    c.peer = std::make_unique<HostPeer>(s.rt);
    auto answer = c.peer->answer(*offer);
    if (!answer) return c;
    s.host->send_answer(*c.pairing, *answer);
    c.dc = recv_within(c.peer->channels, 10s);
    return c;
}

TEST_F(Session, WebRtcSessionCarriesVideoAndEndsHere) {
    auto viewer = start_viewer();
    auto c = connect_webrtc(*this);
    ASSERT_TRUE(c.dc) << "the viewer's data channel did not reach the host";
    ASSERT_TRUE(viewer->events().until<ev::Connected>(10s));
    EXPECT_EQ(c.dc->label(), "input");

    // A ping proves the direction from viewer to host before any video is sent; the chat further
    // down proves the other one.
    auto ping = next_dc_text(*c.dc, 5s, [](const std::string& t) { return t.starts_with(R"({"t":"ping","ts":)"); });
    ASSERT_TRUE(ping);
    const auto units = encoded_units(5);
    for (const auto& u : units) {
        // 33 ms is the playing time stated for each sample; the sleep of 20 ms below sets the real
        // pace. One decoded picture is enough for the checks that follow.
        ASSERT_TRUE(c.peer->track->write_sample(u, 33ms));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(viewer->events().until<ev::FrameReady>(5s));
    auto frame = viewer->slot()->take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 160u);
    EXPECT_EQ(frame->height, 120u);

    ASSERT_TRUE(c.dc->send_text(R"({"t":"chat","text":"webrtc"})"));
    auto chat = viewer->events().until<ev::Chat>(5s);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->text, "webrtc");
    // Past the no-video limit: video came, so the session stays on WebRTC.
    std::this_thread::sleep_for(fast_options().timings.no_video + 200ms);

    viewer->command(cmd::Disconnect{});
    // The bye text goes out just before the connection closes; on a loaded machine the close can
    // overtake it, so the signalling bye below is what the host can always count on.
    (void)next_dc_text(*c.dc, 2s, [](const std::string& t) { return t == R"({"t":"bye"})"; });
    std::vector<ViewerEvent> before;
    auto end = viewer->wait_end(10s, &before);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    EXPECT_TRUE(saw(bye_text(c.pairing->session_id, "user_ended")));
    // The events up to the chat have been read already. These later ones span the no-video limit,
    // so a switch to the relay would have left its log line here.
    for (const auto& e : before) {
        if (auto* l = std::get_if<ev::Log>(&e)) {
            EXPECT_EQ(l->text.find("using relay"), std::string::npos) << l->text;
        }
    }
    // Closing is a coroutine, so it is run to its end here, while the runtime and the peer still
    // exist.
    run(rt, c.peer->pc->close());
}

// The host's track exists but never gets a sample, so the viewer connects and then has to give up
// on WebRTC by itself.
TEST_F(Session, WebRtcWithoutVideoGoesToTheRelay) {
    auto viewer = start_viewer();
    auto c = connect_webrtc(*this);
    ASSERT_TRUE(c.dc);
    ASSERT_TRUE(viewer->events().until<ev::Connected>(10s));
    // Sets up the keys and session id before the first relay frame is read; next_relay() could not
    // open the Hello without them.
    host->start_relay(*c.pairing);
    // The viewer changes over after no_video, 2500 ms, so 5 s leaves room for it. Hello must be
    // the first frame that opens.
    auto hello = host->next_relay(5s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->kind, proto::relay::RelayFrameKind::Hello);
    bool logged = false;
    // drain() does not wait. That is enough, as the log line has to be out before the Hello that
    // was just received.
    for (const auto& e : viewer->events().drain()) {
        if (auto* l = std::get_if<ev::Log>(&e)) logged |= l->text == "WebRTC connected but no video, using relay (443 fallback)";
    }
    EXPECT_TRUE(logged);
    viewer->command(cmd::Disconnect{});
    auto end = viewer->wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, ViewerEnd{vend::EndedHere{}});
    run(rt, c.peer->pc->close());
}

}  // namespace
