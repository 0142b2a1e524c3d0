// Clients through the local signalling server, plain and over TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>

#include "base/base64.hpp"
#include "core/net/signal_client.hpp"
#include "core/relay/send_relay_frame.hpp"
#include "proto/relay/device_key.hpp"
#include "proto/relay/relay_frame.hpp"
#include "tests/signal/signal_support.hpp"
#include "tests/support/test_support.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace core::net;
using namespace signaltest;
using tools::signal_server::SignalServer;

// Tests call start() themselves, with the options they need, and do so before the first connect,
// which takes its URL from server_.
class ThroughFixture : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("TAVRUNE_CONFIG_DIR", (dir_ / "config").string());
        env_.set("TAVRUNE_MACHINE_FILE", (dir_ / "machine.json").string());
        // A CA file set in the surrounding environment would decide the TLS tests. They set this
        // variable themselves when they want it.
        env_.unset("TAVRUNE_CA_FILE");
    }

    // An empty url means the server's own. A failure is recorded and then thrown, because a
    // function that returns a value cannot use ASSERT and there is no connection to go on with.
    SignalConnection connect(const proto::relay::DeviceKey& key, const std::string& url = {}) {
        auto conn = run(rt_, connect_signal(url.empty() ? server_->url() : url, key));
        EXPECT_TRUE(conn) << conn.error().text();
        if (!conn) throw std::runtime_error(conn.error().text());
        return std::move(*conn);
    }
    // Returns the next message, whatever its type, and throws on an error. Callers that need one
    // type use std::get, which throws on another, so an unexpected message ends the test there.
    ServerMsg expect_msg(SignalConnection& c) {
        auto r = run(rt_, recv_server_msg(c.stream));
        EXPECT_TRUE(r) << r.error().debug_text();
        if (!r) throw std::runtime_error(r.error().debug_text());
        return std::move(*r);
    }
    // A message in place of the error is recorded as a failure. The closed error returned then
    // only gives the caller something to hold.
    SignalError expect_error(SignalConnection& c) {
        auto r = run(rt_, recv_server_msg(c.stream));
        EXPECT_FALSE(r) << "got a message";
        return r ? SignalError::closed() : r.error();
    }
    // Success means that the client has sent the message, not that the server has handled it.
    // Tests that depend on the handling wait for an answer. A failed ASSERT leaves only this
    // helper, and the test goes on.
    void send(SignalConnection& c, ClientMsg m) {
        auto r = run(rt_, send_client_msg(c.sink, m));
        ASSERT_TRUE(r) << r.error().debug_text();
    }
    void start(tools::signal_server::Options o = {}) {
        server_ = std::make_unique<SignalServer>(std::move(o));
        ASSERT_TRUE(server_->start());
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    core::async::Runtime rt_;
    // Empty until start(). It is declared after rt_ and dir_ and so goes before them, while the
    // connections, being locals of the test body, are gone earlier still.
    std::unique_ptr<SignalServer> server_;
    proto::relay::DeviceKey host_key_ = proto::relay::generate_device_key();
    proto::relay::DeviceKey viewer_key_ = proto::relay::generate_device_key();
};

bool is_device_id(const std::string& id) { return proto::relay::check_id(id); }

TEST_F(ThroughFixture, ViewerReachesHostAndByeComesBack) {
    // The server hands these credentials to the clients it registers, and the slot is checked for
    // them below.
    start({.ice = IceCreds{{"stun:127.0.0.1:3478"}, "u", "c", 600}});
    auto host = connect(host_key_);
    auto viewer = connect(viewer_key_);
    EXPECT_TRUE(is_device_id(host.device_id)) << host.device_id;
    EXPECT_TRUE(is_device_id(viewer.device_id)) << viewer.device_id;
    EXPECT_NE(host.device_id, viewer.device_id);
    EXPECT_EQ(ice_creds_slot().get(), (IceCreds{{"stun:127.0.0.1:3478"}, "u", "c", 600}));

    send(viewer, client::ConnectRequest{host.device_id, viewer_key_.public_key_b64(), "AviewerPake", "tok", std::nullopt});
    // The server chooses the session ID. The viewer learns it here and the host from the incoming
    // request, and each later message names it.
    const auto created = std::get<server::SessionCreated>(expect_msg(viewer));
    const auto sid = created.session_id;
    // The server fills in the viewer's ID from its connection. The "tok" of the request is not
    // passed on to the host.
    EXPECT_EQ(expect_msg(host),
              ServerMsg(server::IncomingRequest{sid, viewer.device_id, viewer_key_.public_key_b64(), "AviewerPake"}));

    send(host, client::ConsentDecision{sid, core::net::ConsentDecision::AutoByPassword, "BhostPake", std::nullopt});
    // The host did not send its key with the decision: the server adds the one the host registered
    // with.
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::ConnectAccepted{sid, host_key_.public_key_b64(),
                                                                    core::net::ConsentDecision::AutoByPassword,
                                                                    "BhostPake"}));
    send(viewer, client::PakeConfirm{sid, "viewer-mac"});
    EXPECT_EQ(expect_msg(host), ServerMsg(server::PakeConfirm{sid, "viewer-mac"}));
    send(host, client::PakeConfirm{sid, "host-mac"});
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::PakeConfirm{sid, "host-mac"}));
    // The raw literal holds real quotes and backslashes, so the text must be escaped and decoded
    // on both legs to arrive unchanged.
    send(viewer, client::SdpOffer{sid, R"({"type":"offer","sdp":"v=0\r\n"})", "m1"});
    EXPECT_EQ(expect_msg(host), ServerMsg(server::SdpOffer{sid, R"({"type":"offer","sdp":"v=0\r\n"})", "m1"}));
    send(host, client::SdpAnswer{sid, R"({"type":"answer","sdp":"v=0\r\n"})", "m2"});
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::SdpAnswer{sid, R"({"type":"answer","sdp":"v=0\r\n"})", "m2"}));

    // Relay frames of video size (about 44 KB of base64, here more than 64 KiB) pass whole.
    proto::relay::SessionKey session_key{};
    // Any fixed key will do, as long as both ciphers get the same one.
    session_key.fill(9);
    auto seal = proto::relay::new_relay_cipher(session_key, proto::relay::PeerRole::Viewer, sid);
    // Sealing and opening each need their own cipher because each keeps its own count. Both name
    // the viewer's role, since it is the sender's role that counts and not that of the end which
    // opens the frame.
    auto open = proto::relay::new_relay_cipher(session_key, proto::relay::PeerRole::Viewer, sid);
    // 50000 bytes become about 66,700 characters of base64, which is above the 65,536 checked
    // below.
    const base::Bytes big(50000, 0x5a);
    // Two rounds, so that the sequence number is seen to move: the frames carry 0 and 1, and the
    // sealing side then stands at 2.
    for (int i = 0; i < 2; ++i) {
        auto sent = run(rt_, core::relay::send_relay_frame(viewer.sink, seal, sid, proto::relay::RelayFrameKind::VideoPart, big));
        ASSERT_TRUE(sent);
        auto relayed = std::get<server::RelayData>(expect_msg(host));
        EXPECT_EQ(relayed.seq, static_cast<std::uint64_t>(i));
        EXPECT_GT(relayed.data.size(), 64u * 1024);
        auto frame = proto::relay::open_relay_frame(open, relayed.seq, relayed.data);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, big);
        EXPECT_EQ(frame->kind, proto::relay::RelayFrameKind::VideoPart);
    }
    EXPECT_EQ(seal.next_seq, 2u);

    send(viewer, client::Bye{sid, DenyReason::UserEnded});
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Bye{sid, DenyReason::UserEnded}));
    // The session has ended: a late message for it is dropped without an error.
    send(host, client::Bye{sid, std::nullopt});
    // The query works as a fence. Answers on one connection come in order, so an error for the
    // late bye would arrive ahead of this presence and fail the comparison.
    send(host, client::QueryPresence{viewer.device_id});
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Presence{viewer.device_id, true}));

    // What the server saw, with the senders' IDs.
    const auto seen = server_->seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].tag, "register");
    // No ID yet: the register message is recorded before the sender has been given one.
    EXPECT_EQ(seen[0].device_id, "");
    // Looked up by tag and sender, not by position, and with a wait, so the test does not depend
    // on where the entry stands in the record.
    EXPECT_TRUE(server_->wait_seen_tag("connect_request", viewer.device_id));
    EXPECT_TRUE(server_->wait_seen_tag("consent_decision", host.device_id));
}

TEST_F(ThroughFixture, HostByeReachesTheViewer) {
    start();
    auto host = connect(host_key_);
    auto viewer = connect(viewer_key_);
    send(viewer, client::ConnectRequest{host.device_id, viewer_key_.public_key_b64(), "A", std::nullopt, std::nullopt});
    const auto sid = std::get<server::SessionCreated>(expect_msg(viewer)).session_id;
    // The host takes the request before it ends the session, so the bye comes from a party that
    // knows of it.
    expect_msg(host);
    send(host, client::Bye{sid, DenyReason::Denied});
    // The reason the host gave travels with the bye unchanged.
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::Bye{sid, DenyReason::Denied}));
}

TEST_F(ThroughFixture, RefusalsAndUnknownSessions) {
    start();
    auto host = connect(host_key_);
    auto viewer = connect(viewer_key_);
    auto third = connect(proto::relay::generate_device_key());

    // The ID has the right form, but nobody here is registered under it.
    send(viewer, client::ConnectRequest{"100000001", viewer_key_.public_key_b64(), "A", std::nullopt, std::nullopt});
    auto offline = expect_error(viewer);
    // as_server() is null for an error of another kind, so this has to hold before the code is
    // read.
    ASSERT_NE(offline.as_server(), nullptr);
    EXPECT_EQ(offline.as_server()->code, ServerErrorCode::TargetOffline);

    send(viewer, client::ConnectRequest{host.device_id, viewer_key_.public_key_b64(), "A", std::nullopt, std::nullopt});
    const auto sid = std::get<server::SessionCreated>(expect_msg(viewer)).session_id;
    // Takes the request off the host's stream. The session is now waiting for the host's decision.
    expect_msg(host);

    // Someone who was never part of the session.
    send(third, client::PakeConfirm{sid, "x"});
    auto unknown = expect_error(third);
    ASSERT_NE(unknown.as_server(), nullptr);
    EXPECT_EQ(unknown.as_server()->code, ServerErrorCode::UnknownSession);
    // A session that does not exist gets the same code as one the sender has no part in.
    send(third, client::RelayData{"no-such-session", 0, "AA"});
    EXPECT_EQ(expect_error(third).as_server()->code, ServerErrorCode::UnknownSession);

    // A refusal carries a reason and no PAKE text, while an acceptance does the reverse. The
    // viewer gets it as a message of its own type and not as an error.
    send(host, client::ConsentDecision{sid, core::net::ConsentDecision::Deny, std::nullopt, DenyReason::Locked});
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::ConnectDenied{sid, DenyReason::Locked}));
    // Ended by the refusal: dropped silently, the next answer is the presence.
    send(viewer, client::PakeConfirm{sid, "late"});
    // Shows that "late" was dropped: an error for it would have been the next thing the viewer
    // received.
    send(viewer, client::QueryPresence{"100000001"});
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::Presence{"100000001", false}));
}

TEST_F(ThroughFixture, DisconnectEndsSessionsAndSameKeyKeepsItsId) {
    start();
    auto host = connect(host_key_);
    const std::string host_id = host.device_id;
    // Declared outside the block because the bye that names it is checked after the viewer is
    // gone.
    std::string sid;
    {
        auto viewer = connect(viewer_key_);
        send(viewer, client::ConnectRequest{host_id, viewer_key_.public_key_b64(), "A", std::nullopt, std::nullopt});
        sid = std::get<server::SessionCreated>(expect_msg(viewer)).session_id;
        // Clears the incoming request, so that the next message the host reads is the bye.
        expect_msg(host);
    }  // the viewer's connection closes
    // The server made this bye itself when the connection closed, so it has no reason. A bye sent
    // by a party passes on the reason it was given.
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Bye{sid, std::nullopt}));

    // The same key registers again: same ID, and the older connection stays open beside it.
    auto again = connect(host_key_);
    EXPECT_EQ(again.device_id, host_id);
    // The list holds IDs and not connections: two connections of one key make one entry.
    EXPECT_EQ(server_->online(), std::vector<std::string>{host_id});
    // Asked on the older connection. The answer must be the first thing it receives after the
    // second registration.
    send(host, client::QueryPresence{host_id});
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Presence{host_id, true})) << "no replaced error, no close";
}

// Every viewer session of a copy registers with the same key: two tabs to two hosts are two
// connections of one ID, and each session's messages stay between its own two connections.
TEST_F(ThroughFixture, TwoViewerConnectionsOfOneKeyKeepTheirSessionsApart) {
    start();
    const auto host2_key = proto::relay::generate_device_key();
    auto host1 = connect(host_key_);
    auto host2 = connect(host2_key);
    auto tab1 = connect(viewer_key_);
    auto tab2 = connect(viewer_key_);
    // The test rests on this: if the two tabs had different IDs, routing by ID alone would pass
    // everything below.
    ASSERT_EQ(tab1.device_id, tab2.device_id);
    const std::string vid = tab1.device_id;

    // The two requests differ in host and in PAKE text, so a message that went to the wrong
    // connection shows up in the comparison.
    send(tab1, client::ConnectRequest{host1.device_id, viewer_key_.public_key_b64(), "A1", std::nullopt, std::nullopt});
    const auto s1 = std::get<server::SessionCreated>(expect_msg(tab1)).session_id;
    send(tab2, client::ConnectRequest{host2.device_id, viewer_key_.public_key_b64(), "A2", std::nullopt, std::nullopt});
    const auto s2 = std::get<server::SessionCreated>(expect_msg(tab2)).session_id;
    ASSERT_NE(s1, s2);
    EXPECT_EQ(expect_msg(host1), ServerMsg(server::IncomingRequest{s1, vid, viewer_key_.public_key_b64(), "A1"}));
    EXPECT_EQ(expect_msg(host2), ServerMsg(server::IncomingRequest{s2, vid, viewer_key_.public_key_b64(), "A2"}));

    // The second host answers first: its acceptance still reaches the second tab only.
    send(host2, client::ConsentDecision{s2, core::net::ConsentDecision::AutoByPassword, "B2", std::nullopt});
    send(host1, client::ConsentDecision{s1, core::net::ConsentDecision::AutoByPassword, "B1", std::nullopt});
    EXPECT_EQ(expect_msg(tab1), ServerMsg(server::ConnectAccepted{s1, host_key_.public_key_b64(),
                                                                  core::net::ConsentDecision::AutoByPassword, "B1"}));
    EXPECT_EQ(expect_msg(tab2), ServerMsg(server::ConnectAccepted{s2, host2_key.public_key_b64(),
                                                                  core::net::ConsentDecision::AutoByPassword, "B2"}));

    // Both directions of both sessions, interleaved.
    send(tab2, client::PakeConfirm{s2, "v2"});
    send(tab1, client::PakeConfirm{s1, "v1"});
    send(host1, client::PakeConfirm{s1, "h1"});
    send(host2, client::PakeConfirm{s2, "h2"});
    send(tab1, client::RelayData{s1, 0, "t1"});
    send(tab2, client::RelayData{s2, 0, "t2"});
    // The server passes the sequence number on as it is. It does not ask that a direction start at
    // 0.
    send(host2, client::RelayData{s2, 7, "r2"});
    send(host1, client::RelayData{s1, 7, "r1"});
    EXPECT_EQ(expect_msg(host1), ServerMsg(server::PakeConfirm{s1, "v1"}));
    EXPECT_EQ(expect_msg(host1), ServerMsg(server::RelayData{s1, 0, "t1"}));
    EXPECT_EQ(expect_msg(host2), ServerMsg(server::PakeConfirm{s2, "v2"}));
    EXPECT_EQ(expect_msg(host2), ServerMsg(server::RelayData{s2, 0, "t2"}));
    EXPECT_EQ(expect_msg(tab1), ServerMsg(server::PakeConfirm{s1, "h1"}));
    EXPECT_EQ(expect_msg(tab1), ServerMsg(server::RelayData{s1, 7, "r1"}));
    EXPECT_EQ(expect_msg(tab2), ServerMsg(server::PakeConfirm{s2, "h2"}));
    EXPECT_EQ(expect_msg(tab2), ServerMsg(server::RelayData{s2, 7, "r2"}));

    // A tab naming the other tab's session shares its ID, but not the session: nothing goes on.
    // A host naming the other host's session was never part of it: the error goes to it alone.
    send(tab1, client::RelayData{s2, 1, "wrong tab"});
    send(tab1, client::Bye{s2, DenyReason::UserEnded});
    send(host1, client::PakeConfirm{s2, "wrong host"});
    EXPECT_EQ(expect_error(host1).as_server()->code, ServerErrorCode::UnknownSession);
    // Errors of one connection's own requests stay with it.
    send(tab2, client::ConnectRequest{"100000001", viewer_key_.public_key_b64(), "A", std::nullopt, std::nullopt});
    // tab2 still has its session with host2. A request that fails on the same connection does not
    // touch it, as the "still on" message shows.
    EXPECT_EQ(expect_error(tab2).as_server()->code, ServerErrorCode::TargetOffline);

    // Bye ends one session only.
    send(tab1, client::Bye{s1, DenyReason::UserEnded});
    EXPECT_EQ(expect_msg(host1), ServerMsg(server::Bye{s1, DenyReason::UserEnded}));
    send(host2, client::RelayData{s2, 8, "still on"});
    EXPECT_EQ(expect_msg(tab2), ServerMsg(server::RelayData{s2, 8, "still on"}));

    // Nothing else reached anyone: the next answer each connection gets is its presence reply.
    for (auto* c : {&host1, &host2, &tab1, &tab2}) {
        send(*c, client::QueryPresence{vid});
        EXPECT_EQ(expect_msg(*c), ServerMsg(server::Presence{vid, true}));
    }

    // The second tab's connection closes: its host gets a bye, the first tab stays online.
    { auto gone = std::move(tab2); }
    EXPECT_EQ(expect_msg(host2), ServerMsg(server::Bye{s2, std::nullopt}));
    send(host1, client::QueryPresence{vid});
    EXPECT_EQ(expect_msg(host1), ServerMsg(server::Presence{vid, true}));
    // Three IDs: the two hosts and the viewers' shared one, which tab1 still holds.
    EXPECT_EQ(server_->online().size(), 3u);
    { auto gone = std::move(tab1); }
    // Polls, because no message tells when the server has noticed the close: session s1 ended
    // above, so host1 gets no bye for it.
    EXPECT_TRUE(testsupport::eventually([&] { return server_->online().size() == 2; }));
    send(host1, client::QueryPresence{vid});
    // The ID goes offline only with its last connection.
    EXPECT_EQ(expect_msg(host1), ServerMsg(server::Presence{vid, false}));
}

// A host that reconnects is found on its newest connection while the old one lives on.
TEST_F(ThroughFixture, RequestsReachTheNewestConnectionOfAHost) {
    start();
    // The order matters: the server counts the connection registered later as the newest.
    auto old_host = connect(host_key_);
    auto new_host = connect(host_key_);
    ASSERT_EQ(old_host.device_id, new_host.device_id);
    const std::string hid = new_host.device_id;
    auto viewer = connect(viewer_key_);

    send(viewer, client::ConnectRequest{hid, viewer_key_.public_key_b64(), "A", std::nullopt, std::nullopt});
    const auto sid = std::get<server::SessionCreated>(expect_msg(viewer)).session_id;
    // Arrives on the newer connection, though the request names only the ID that both share.
    EXPECT_EQ(expect_msg(new_host), ServerMsg(server::IncomingRequest{sid, viewer.device_id, viewer_key_.public_key_b64(), "A"}));
    // The old connection is no party: its answer for the session goes nowhere.
    send(old_host, client::ConsentDecision{sid, core::net::ConsentDecision::AutoByPassword, "old", std::nullopt});
    send(new_host, client::ConsentDecision{sid, core::net::ConsentDecision::AutoByPassword, "new", std::nullopt});
    EXPECT_EQ(expect_msg(viewer), ServerMsg(server::ConnectAccepted{sid, host_key_.public_key_b64(),
                                                                    core::net::ConsentDecision::AutoByPassword, "new"}));
    // send_raw picks its target by ID, and so follows the same rule as a request from a viewer.
    ASSERT_TRUE(server_->send_raw(hid, R"({"t":"presence","device_id":"1","online":true})"));
    EXPECT_EQ(expect_msg(new_host), ServerMsg(server::Presence{"1", true})) << "scripted messages go to the newest";
    // Nothing has been read from this connection since it registered, so a stray message from any
    // step above would come first.
    send(old_host, client::QueryPresence{hid});
    EXPECT_EQ(expect_msg(old_host), ServerMsg(server::Presence{hid, true})) << "nothing of the session reached it";

    // The old socket dies: the session on the new one goes on.
    { auto gone = std::move(old_host); }
    // The host's ID lost one of its connections, but the session belongs to the other one and gets
    // no bye.
    send(viewer, client::PakeConfirm{sid, "mac"});
    EXPECT_EQ(expect_msg(new_host), ServerMsg(server::PakeConfirm{sid, "mac"}));

    // A support request queued on one connection is claimed there, also when a newer one exists.
    send(new_host, client::SupportRequest{"t-1", "Ayşe", ""});
    EXPECT_TRUE(std::holds_alternative<server::SupportQueued>(expect_msg(new_host)));
    auto newest = connect(host_key_);
    // The claim names only the ID, which now has two connections. It has to reach the one that
    // asked for support and not the newest.
    ASSERT_TRUE(server_->claim(hid, "Mehmet", "482913"));
    EXPECT_EQ(std::get<server::SupportClaimed>(expect_msg(new_host)).ticket, "482913");

    // With the newest gone (its session's bye tells when), the next request finds the one before.
    auto second = connect(proto::relay::generate_device_key());
    // The "k" shows up unchanged in the incoming request below: the server forwards the key text
    // given in the request and does not replace it with the one the sender registered.
    send(second, client::ConnectRequest{hid, "k", "A", std::nullopt, std::nullopt});
    const auto on_newest = std::get<server::SessionCreated>(expect_msg(second)).session_id;
    EXPECT_TRUE(std::holds_alternative<server::IncomingRequest>(expect_msg(newest)));
    { auto gone = std::move(newest); }
    // The session was with the connection that has just closed, so its end reaches the viewer
    // although the host's ID is still online.
    EXPECT_EQ(expect_msg(second), ServerMsg(server::Bye{on_newest, std::nullopt}));
    send(second, client::ConnectRequest{hid, "k", "A", std::nullopt, std::nullopt});
    const auto next = std::get<server::SessionCreated>(expect_msg(second)).session_id;
    // new_host is the newest again. It gets a new session, with its own ID, for the repeated
    // request.
    EXPECT_EQ(expect_msg(new_host), ServerMsg(server::IncomingRequest{next, second.device_id, "k", "A"}));
}

TEST_F(ThroughFixture, SupportRequestsClaimsAndClaimCodes) {
    // Only "t-42" has a name. A ticket that is not in the table is answered with its own text as
    // the name, as "t-7" shows further down.
    start({.team_names = {{"t-42", "Destek Ekibi"}}});
    auto host = connect(host_key_);

    send(host, client::CreateClaimCode{});
    const auto code = std::get<server::ClaimCode>(expect_msg(host));
    EXPECT_EQ(code.code.size(), 8u);
    EXPECT_EQ(code.expires_in, 600u);

    send(host, client::SupportRequest{"t-42", "Ayşe", "yazıcı çalışmıyor"});
    const auto queued = std::get<server::SupportQueued>(expect_msg(host));
    EXPECT_EQ(queued.team_name, "Destek Ekibi");
    // The server keeps the request until it is claimed or cancelled, and tests can look at it
    // here.
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].name, "Ayşe");
    EXPECT_TRUE(server_->claim(host.device_id, "Mehmet", "482913"));
    // The claim refers back to the ID given out when the request was queued, which lets the client
    // match the two.
    EXPECT_EQ(expect_msg(host), ServerMsg(server::SupportClaimed{queued.request_id, "Mehmet", "482913"}));
    EXPECT_FALSE(server_->claim("any", "Mehmet", "1"));

    send(host, client::SupportRequest{"t-7", "Ali", ""});
    EXPECT_EQ(std::get<server::SupportQueued>(expect_msg(host)).team_name, "t-7");
    send(host, client::SupportCancel{});
    // claim() below is called on the server object directly and could overtake the cancel. The
    // presence reply proves that the cancel, sent earlier on the same connection, has been
    // handled.
    send(host, client::QueryPresence{host.device_id});
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Presence{host.device_id, true}));
    EXPECT_FALSE(server_->claim("any", "Mehmet", "1"));
}

TEST_F(ThroughFixture, DropAllClosesEveryConnection) {
    start();
    auto host = connect(host_key_);
    auto viewer = connect(viewer_key_);
    // Counts the connections it closed: the host's and the viewer's.
    EXPECT_EQ(server_->drop_all(), 2u);
    EXPECT_TRUE(expect_error(host).is_closed());
    EXPECT_TRUE(expect_error(viewer).is_closed());
    // The server still accepts clients after this and still knows which ID belongs to the key.
    auto back = connect(host_key_);
    EXPECT_EQ(back.device_id, host.device_id);
}

TEST_F(ThroughFixture, SendRawScriptsServerMessages) {
    start();
    auto host = connect(host_key_);
    // False when nobody is connected under the ID.
    EXPECT_FALSE(server_->send_raw("100000001", "{}"));
    // The text reaches the client as if the server had composed it, so the client decodes it in
    // the usual way: this one becomes an error, the presence below a message.
    ASSERT_TRUE(server_->send_raw(host.device_id, R"({"t":"error","code":"rate_limited","message":"queue full"})"));
    EXPECT_EQ(expect_error(host), SignalError::server(ServerErrorCode::RateLimited, "queue full"));
    ASSERT_TRUE(server_->send_raw(host.device_id, R"({"t":"presence","device_id":"1","online":false})"));
    EXPECT_EQ(expect_msg(host), ServerMsg(server::Presence{"1", false}));
}

// A hand-driven client for what the program's own client never sends.
struct RawClient {
    asio::io_context ioc;
    // Built on ioc, which therefore has to be declared before it.
    Ws ws{ioc};
    std::string nonce;
    explicit RawClient(std::uint16_t port) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        ws.handshake("127.0.0.1", "/ws");
        // The server speaks first. If the challenge were not read here, the first ask() would
        // return it in place of its answer.
        const std::string challenge = read_text(ws);
        // 9 is the length of the searched text "nonce":" with its quotes and colon, so at points
        // to the first character of the nonce, and the next quote ends it.
        const auto at = challenge.find("\"nonce\":\"") + 9;
        nonce = challenge.substr(at, challenge.find('"', at) - at);
    }
    // Fits messages that bring exactly one reply. For one that the server drops in silence it
    // would wait.
    std::string ask(const std::string& text) {
        send_text(ws, text);
        return read_text(ws);
    }
    // The version is not part of the signed bytes, so a message with the wrong version can still
    // have a good signature. That lets a test break one thing at a time.
    std::string register_json(const proto::relay::DeviceKey& key, int version, bool good_sig) {
        auto n = *base::b64_decode_unpadded(nonce);
        base::Bytes msg(kRegisterContext.begin(), kRegisterContext.end());
        msg.insert(msg.end(), n.begin(), n.end());
        // Changes the last byte of the nonce before signing. The result is a well-formed signature
        // by the right key, but over a different message.
        if (!good_sig) msg.back() ^= 1;
        return R"({"t":"register","version":)" + std::to_string(version) + R"(,"device_pubkey":")" +
               key.public_key_b64() + R"(","sig":")" + base::b64_encode_unpadded(key.sign(msg)) + "\"}";
    }
};

// For a text that is no error it returns the text itself behind a prefix, so a failed comparison
// prints what really came.
std::string error_code_of(const std::string& text) {
    const auto at = text.find("\"code\":\"");
    if (!text.starts_with(R"({"t":"error")") || at == std::string::npos) return "not an error: " + text;
    // 8 is the length of the searched text "code":" with its quotes and colon. From
    // {"t":"error","code":"bad_message"} this returns bad_message.
    return text.substr(at + 8, text.find('"', at + 8) - at - 8);
}

TEST_F(ThroughFixture, ServerSideErrors) {
    start();
    const auto key = proto::relay::generate_device_key();
    // One connection for all the steps: none of the refusals closes it, and the nonce is still
    // accepted after two failed attempts to register.
    RawClient c(server_->port());
    EXPECT_EQ(error_code_of(c.ask(R"({"t":"query_presence","device_id":"123456789"})")), "not_registered");
    EXPECT_EQ(error_code_of(c.ask("not json")), "bad_message");
    // Valid JSON with a known tag, but without the session ID. It is sent before registering and
    // still gets bad_message and not not_registered, so decoding comes before the check for
    // registration.
    EXPECT_EQ(error_code_of(c.ask(R"({"t":"bye"})")), "bad_message");
    // The signature is good here, so only the version can be the cause. In the next step it is the
    // other way round.
    EXPECT_EQ(error_code_of(c.ask(c.register_json(key, 2, true))), "bad_version");
    EXPECT_EQ(error_code_of(c.ask(c.register_json(key, 1, false))), "auth_failed");
    const auto ok = c.ask(c.register_json(key, 1, true));
    EXPECT_TRUE(ok.starts_with(R"({"t":"registered","device_id":")")) << ok;
    // A text of more than 64 KiB is read whole (and refused only for what it says).
    EXPECT_EQ(error_code_of(c.ask(R"({"t":"relay_data","session_id":"nope","seq":1,"data":")" +
                                  std::string(70000, 'A') + "\"}")),
              "unknown_session");
}

// A byte above 0x7F stands for no symbol: the same key written with "é" in place of "//" is not
// the same device under a second ID, it is refused.
TEST_F(ThroughFixture, AKeyTextWithBytesOutsideTheAlphabetIsRefused) {
    start();
    std::optional<proto::relay::DeviceKey> key;
    // Fixed seeds give the same keys in each run: each seed fills all 32 bytes of the secret, and
    // the first key whose text contains "//" is taken.
    for (std::uint8_t seed = 0; !key; ++seed) {
        std::array<std::uint8_t, 32> secret{};
        secret.fill(seed);
        auto candidate = proto::relay::device_key_from_bytes(secret);
        if (candidate.public_key_b64().find("//") != std::string::npos) key = candidate;
        // Ends the search at the last value. Without it the 8-bit seed would wrap to 0 and the
        // loop would start over.
        ASSERT_NE(seed, 255) << "no key text with \"//\" among the seeds";
    }
    const std::string canonical = key->public_key_b64();
    std::string foreign = canonical;
    // The two bytes of "é" in UTF-8 replace two characters, so the text keeps its length in bytes
    // and cannot be refused for that.
    foreign.replace(foreign.find("//"), 2, "\xC3\xA9");

    RawClient first(server_->port());
    std::string text = first.register_json(*key, 1, true);
    // Only the key text is exchanged. The signature stays that of the real key, so a server that
    // decoded the foreign text to the same key would accept it.
    text.replace(text.find(canonical), canonical.size(), foreign);
    const std::string refused = first.ask(text);
    // Both codes count as a refusal: the test leaves open whether the key text fails while the
    // message is decoded or when the signature is checked.
    EXPECT_TRUE(error_code_of(refused) == "auth_failed" || error_code_of(refused) == "bad_message") << refused;

    // A new connection with a nonce of its own. The proper text is accepted, which rules out that
    // the key itself was the trouble.
    RawClient second(server_->port());
    const auto ok = second.ask(second.register_json(*key, 1, true));
    ASSERT_TRUE(ok.starts_with(R"({"t":"registered","device_id":")")) << ok;
    RawClient third(server_->port());
    // Compares the whole reply, and with it the device ID, for a second registration with the
    // proper text.
    EXPECT_EQ(third.ask(third.register_json(*key, 1, true)), ok) << "one key, one device ID";
}

TEST_F(ThroughFixture, TlsWithTheTestCa) {
    const auto ca = make_test_ca(dir_.path());
    // OpenSSL finds its default roots through these two variables. One is removed and the other
    // names a file this test does not write, so no root of the machine takes part.
    env_.unset("SSL_CERT_DIR");
    env_.set("SSL_CERT_FILE", (dir_ / "no-system-roots.pem").string());
    start({.cert_file = ca.server_cert, .key_file = ca.server_key});
    ASSERT_TRUE(server_->url().starts_with("wss://127.0.0.1:"));

    // Not trusted without the extra CA.
    auto refused = run(rt_, connect_signal(server_->url(), host_key_));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("certificate verify failed"), std::string::npos) << refused.error().text();

    // Set while the runtime and server are already in use: the client looks at the variable for
    // each connection, so the next one trusts the CA.
    env_.set("TAVRUNE_CA_FILE", ca.ca_cert.string());
    auto host = connect(host_key_);
    EXPECT_TRUE(is_device_id(host.device_id));
    // The same server by name and not by address, so its certificate has to be valid for both.
    auto by_name = connect(viewer_key_, "wss://localhost:" + std::to_string(server_->port()));
    send(by_name, client::QueryPresence{host.device_id});
    EXPECT_EQ(expect_msg(by_name), ServerMsg(server::Presence{host.device_id, true}));

    // The CA in the platform's roots (SSL_CERT_FILE) works the same way.
    env_.unset("TAVRUNE_CA_FILE");
    env_.set("SSL_CERT_FILE", ca.ca_cert.string());
    auto via_platform = connect(proto::relay::generate_device_key());
    EXPECT_TRUE(is_device_id(via_platform.device_id));
}

TEST_F(ThroughFixture, TlsRefusesACertificateForAnotherName) {
    const auto ca = make_test_ca(dir_.path());
    // Only the test CA: parsing the machine's whole root store took most of the handshake limit
    // under the sanitizer build, and the refusal must come from the name, not a timeout.
    env_.unset("SSL_CERT_DIR");
    env_.set("SSL_CERT_FILE", (dir_ / "no-system-roots.pem").string());
    // With the CA trusted, the chain is in order and the name is all that is left to refuse. The
    // error text is the same as for an unknown CA, so the setup has to rule that cause out.
    env_.set("TAVRUNE_CA_FILE", ca.ca_cert.string());
    // Signed by the same CA, but for a name other than the address in the server's URL.
    start({.cert_file = ca.other_cert, .key_file = ca.other_key});
    auto refused = run(rt_, connect_signal(server_->url(), host_key_));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("certificate verify failed"), std::string::npos) << refused.error().text();
}

// A plain TCP connection to the server; -1 when it cannot be made.
int tcp_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Reads until the server closes the connection; how long that took, or nothing within `limit`.
std::optional<std::chrono::milliseconds> closed_within(int fd, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    char buf[4096];
    for (;;) {
        // Worked out anew on each pass, so data that keeps arriving cannot stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The check has to come before poll, which takes a negative timeout as waiting without
        // end. Less than a millisecond is rounded down to 0 and counts as used up.
        if (left <= std::chrono::milliseconds(0)) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A timeout and a failed poll both give an empty result.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        // What the server sends is thrown away. In the upgraded case that is the reply to the
        // upgrade and the challenge.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // 0 is an orderly close. An error such as a reset counts as closed too.
        if (n <= 0) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
    }
}

TEST_F(ThroughFixture, ConnectionsThatNeverRegisterAreClosedAtTheDeadline) {
    tools::signal_server::Options o;
    // Short enough for three cases in a row, and long enough for the real client to register in
    // time.
    o.register_deadline = std::chrono::milliseconds(400);
    start(o);
    struct Case {
        const char* name;
        std::string sends;
    };
    // Each case stops one stage later: before any byte, in the middle of the HTTP request, and
    // after the upgrade but before the register message. The deadline has to cover all of them.
    const std::vector<Case> cases = {
        {"silent", ""},
        {"half a request", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"upgraded, no register",
         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
    };
    // Registered ahead of the loop. Each case lasts until the server's deadline, so about three of
    // them have passed when this connection is used again.
    auto registered = connect(host_key_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = tcp_to(server_->port());
        ASSERT_GE(fd, 0);
        if (!c.sends.empty()) {
            ASSERT_EQ(::write(fd, c.sends.data(), c.sends.size()), static_cast<ssize_t>(c.sends.size()));
        }
        // The limit is far above the deadline, so a slow machine does not fail the test, and a
        // connection left open still does.
        auto took = closed_within(fd, std::chrono::seconds(5));
        ::close(fd);
        ASSERT_TRUE(took) << "still open";
        // Less than the 400 ms of the deadline, because the measurement starts only after
        // connecting and writing, when part of that time has already gone.
        EXPECT_GE(*took, std::chrono::milliseconds(300));
    }
    // Registered before the deadline: still served well after it.
    send(registered, ClientMsg{client::CreateClaimCode{}});
    EXPECT_TRUE(std::holds_alternative<server::ClaimCode>(expect_msg(registered)));
}

TEST_F(ThroughFixture, UpgradeOutsideWsIsRefused) {
    start();
    // "/other" + "/ws" is not served.
    auto refused = run(rt_, connect_signal(server_->url() + "/other", host_key_));
    ASSERT_FALSE(refused);
    // No SignalError: the failure came from setting up the connection and not from a signalling
    // message.
    EXPECT_EQ(refused.error().signal(), nullptr);
    // The server must answer the request with a refusal. Leaving the client to run into its limit
    // would be a different failure.
    EXPECT_NE(refused.error().text(), "connection timed out");
}

}  // namespace
