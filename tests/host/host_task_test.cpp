// The host main task end to end against the local signalling server, with the GUI side played
// through the channels, a scripted viewer and a stub media session.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "core/host/host_task.hpp"
#include "hostcore/lib/password_gate.hpp"
#include "proto/relay/device_key.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/test_support.hpp"
#include "tools/demo/harness/time_scale.hpp"
#include "tools/signal-server/fixture.hpp"

namespace {

using namespace hosttest;
namespace host = core::host;
namespace ev = core::host::event;
namespace cmd = core::host::command;
namespace net = core::net;

// Gives each test its own directory, signalling server, clock and probe. The HostRun lives in the
// test body, so the host has ended before the fixture's members are destroyed.
class HostTask : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any host starts, so its configuration stays inside the temporary directory.
        env_.set("TAVRUNE_CONFIG_DIR", (dir_ / "config").string());
        ASSERT_TRUE(server_.start().has_value());
    }

    // Two kinds of time are at work. The password gate follows `clock_`, which moves when a test
    // advances it; the confirmation wait, the consent deadline and the reconnect pause run in real
    // time, so tests shorten them.
    host::HostRunOptions options() {
        host::HostRunOptions o;
        o.timings.reconnect_pause = 300ms;
        o.timings.confirm_wait = 10s;
        o.timings.consent_deadline = 10s;
        o.timings.clock = &clock_;
        o.media_session = stub_media(probe_);
        return o;
    }
    std::unique_ptr<HostRun> start(host::HostRunOptions o, std::optional<std::string> permanent = std::nullopt) {
        // The key path is the same for each start within a test, so a second host comes up with
        // the first one's identity.
        return std::make_unique<HostRun>(rt_, host::HostConfig{server_.url(), dir_ / "host.key", std::move(permanent)},
                                         std::move(o));
    }
    std::unique_ptr<HostRun> start() { return start(options()); }

    // Connecting, Registered: the device ID and the shown password.
    std::pair<std::string, std::string> registered(HostRun& h) {
        // Takes exactly two events. With a permanent password PasswordFixed comes first and the
        // caller must read it beforehand. On a mismatch the test is marked failed and empty
        // strings are returned.
        auto first = h.events.next();
        EXPECT_TRUE(first && std::holds_alternative<ev::Connecting>(*first)) << (first ? describe(*first) : "none");
        auto reg = h.events.next();
        EXPECT_TRUE(reg && std::holds_alternative<ev::Registered>(*reg)) << (reg ? describe(*reg) : "none");
        if (!reg || !std::holds_alternative<ev::Registered>(*reg)) return {};
        const auto& r = std::get<ev::Registered>(*reg);
        return {r.device_id, r.password};
    }

    // Messages the server got from `device` after its registration, by tag.
    std::vector<std::string> tags_from(const std::string& device) {
        std::vector<std::string> out;
        for (const auto& m : server_.seen()) {
            if (m.device_id == device) out.push_back(m.tag);
        }
        return out;
    }
    // Waits for the message, whereas tags_from shows what has arrived so far.
    bool host_sent(const std::string& device, const std::string& tag) {
        return server_.wait_seen_tag(tag, device, 5s);
    }

    testsupport::TempDir dir_;
    testsupport::ScopedEnv env_;
    // Declared before the runtime, so it is destroyed after it; the options hold a plain pointer
    // to it.
    base::ManualClock clock_;
    core::async::Runtime rt_;
    // The one team with a name. For an ID that is not listed, such as "team-9", the queue answer
    // repeats the ID.
    tools::signal_server::SignalServer server_{tools::signal_server::Options{0, {}, {}, {}, {{"team-7", "Destek Ekibi"}}}};
    std::shared_ptr<MediaProbe> probe_ = std::make_shared<MediaProbe>();
};

// True for an empty string as well, so callers check the length separately.
bool in_alphabet(const std::string& pw) {
    return pw.find_first_not_of(hostcore::kPasswordAlphabet) == std::string::npos;
}

TEST_F(HostTask, RegistersWithTheFirstPasswordAndEndsOnShutdown) {
    auto h = start();
    auto [id, pw] = registered(*h);
    EXPECT_TRUE(proto::relay::check_id(id)) << id;
    EXPECT_EQ(pw.size(), 10u);
    EXPECT_TRUE(in_alphabet(pw)) << pw;
    EXPECT_EQ(server_.online(), std::vector<std::string>{id});
    EXPECT_TRUE(std::filesystem::exists(dir_ / "host.key"));
    // At least one repaint each for Connecting and Registered.
    EXPECT_GE(h->events.repaints(), 2u);

    h->send(cmd::Shutdown{});
    ASSERT_TRUE(h->ended_within(5s));
    // A shutdown in idle is silent: no SessionEnded and no new password.
    EXPECT_TRUE(h->events.collect(100ms).empty());
}

TEST_F(HostTask, KeepsItsDeviceKeyAcrossRuns) {
    std::string first;
    {
        auto h = start();
        // The host ends with this block, so the second start reads the key file after the first
        // run is over.
        first = registered(*h).first;
    }
    auto h = start();
    EXPECT_EQ(registered(*h).first, first);
}

TEST_F(HostTask, PermanentPasswordSkipsConsentAndBothConfirmationsVerify) {
    auto h = start(options(), "kalici-sifre-9");
    // Posted before Connecting, so it has to be taken before registered().
    auto fixed = h->events.next();
    ASSERT_TRUE(fixed);
    EXPECT_EQ(*fixed, HostEvent{ev::PasswordFixed{true}});
    auto [id, pw] = registered(*h);
    EXPECT_EQ(pw, "kalici-sifre-9");

    Viewer v(rt_, server_.url());
    auto a = v.request(id, "kalici-sifre-9");
    ASSERT_TRUE(a.accepted && a.key);
    // The decision is sent before the viewer has proved anything; the proof follows in the two
    // confirmations.
    EXPECT_EQ(a.accepted->decision, net::ConsentDecision::AutoByPassword);
    v.confirm(a);
    EXPECT_TRUE(v.host_confirm_verifies(a));
    // The very next event is SessionStarted: no IncomingRequest came, so nobody was asked.
    auto started = h->events.next();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, HostEvent{ev::SessionStarted{v.id()}}) << describe(*started);

    const auto calls = probe_->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session_id, a.session_id);
    EXPECT_EQ(calls[0].viewer_id, v.id());
    // Both ends derived the same key, and the media session was given that one.
    EXPECT_EQ(calls[0].key, *a.key);
    EXPECT_TRUE(calls[0].unattended);

    v.send(net::client::Bye{a.session_id, std::nullopt});
    EXPECT_TRUE(h->events.until<ev::SessionEnded>());
    // A permanent password is never replaced after a session.
    h->send(cmd::RequestClaimCode{});
    // The claim code serves as an end marker: the host handles the command after the session, so a
    // renewal would have landed in `between`.
    std::vector<HostEvent> between;
    EXPECT_TRUE(h->events.until<ev::ClaimCode>(10s, &between));
    EXPECT_TRUE(between.empty()) << describe(between);
}

TEST_F(HostTask, OneTimePasswordPairsAfterConsentAndIsRenewedAfterTheSession) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted && a.key);
    // A one-time password gives the same decision as a permanent one; the user is asked later,
    // after the viewer's confirmation.
    EXPECT_EQ(a.accepted->decision, net::ConsentDecision::AutoByPassword);
    v.confirm(a);

    auto asked = h->events.next();
    ASSERT_TRUE(asked);
    // The event says 30 although this fixture sets the consent deadline to 10 s, so the number
    // does not follow that setting.
    EXPECT_EQ(*asked, (HostEvent{ev::IncomingRequest{v.id(), std::nullopt, 30}})) << describe(*asked);
    // The host's confirmation must wait for the user's answer, since it is what completes the
    // pairing for the viewer.
    EXPECT_FALSE(v.recv(200ms)) << "the host confirmed before the user consented";
    h->send(cmd::ConsentAnswer{true});
    auto closed = h->events.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, HostEvent{ev::ConsentClosed{}});
    EXPECT_TRUE(v.host_confirm_verifies(a));
    EXPECT_TRUE(h->events.until<ev::SessionStarted>());
    ASSERT_EQ(probe_->snapshot().size(), 1u);
    EXPECT_EQ(probe_->snapshot()[0].key, *a.key);
    EXPECT_FALSE(probe_->snapshot()[0].unattended);

    // What the host sent, in order, and the exact form of its answer.
    EXPECT_EQ(tags_from(id), (std::vector<std::string>{"consent_decision", "pake_confirm"}));
    for (const auto& m : server_.seen()) {
        // The server's record also holds other devices and tags; just the host's decision is
        // compared byte for byte.
        if (m.device_id != id || m.tag != "consent_decision") continue;
        const std::string head = R"({"t":"consent_decision","session_id":")" + a.session_id +
                                 R"(","decision":"auto_by_password","pake_msg":")" + a.accepted->pake_msg + "\"";
        // An absent reason is written as null, not left out.
        EXPECT_EQ(m.text, head + R"(,"reason":null})");
    }

    v.send(net::client::Bye{a.session_id, std::nullopt});
    EXPECT_TRUE(h->events.until<ev::SessionEnded>());
    // Using the password for a session spends it, so a new one must follow the session's end.
    auto renewed = h->events.until<ev::Password>();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->text, pw);
    EXPECT_EQ(renewed->text.size(), 10u);
}

TEST_F(HostTask, WrongPasswordGetsByeAndIsCountedByTheGate) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, "yanlis-sifre");
    ASSERT_TRUE(a.accepted && a.key);  // SPAKE2 itself cannot tell a wrong password
    // The host can notice the wrong password from this MAC, hence a bye rather than a denial.
    v.confirm(a);
    auto bye = v.expect<net::server::Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->session_id, a.session_id);
    EXPECT_EQ(bye->reason, net::DenyReason::WrongPassword);
    auto log = h->events.next();
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, HostEvent{ev::Log{"viewer password confirmation failed (" + v.id() + ")"}});

    // The failure started the global back-off (2 s on the gate's clock, which stands still).
    auto locked = v.request(id, pw);
    ASSERT_TRUE(locked.denied);
    EXPECT_EQ(locked.denied->reason, net::DenyReason::Locked);
    auto refused = h->events.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, HostEvent{ev::Log{"attempt from " + v.id() + " refused: LockedOut { retry_after: 2s }"}});
    EXPECT_TRUE(h->events.collect(100ms).empty()) << "a lockout must not change the password";

    // Exactly the back-off time is enough; the attempt at 2 s is let through again.
    clock_.advance(2s);
    auto ok = v.request(id, pw);
    ASSERT_TRUE(ok.accepted);
    v.confirm(ok);
    EXPECT_TRUE(h->events.until<ev::IncomingRequest>());
}

// Each round is a full exchange with a wrong password. The waits add up to 30 s on the gate's
// clock, far below the 600 s lifetime, so the password goes because of the fifth failure and not
// through age.
TEST_F(HostTask, FifthWrongConfirmationClearsTheOneTimePassword) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    for (int i = 1; i <= 5; ++i) {
        auto a = v.request(id, "yanlis-" + std::to_string(i));
        ASSERT_TRUE(a.accepted) << i;
        v.confirm(a);
        auto bye = v.expect<net::server::Bye>();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, net::DenyReason::WrongPassword);
        auto log = h->events.next();
        ASSERT_TRUE(log && std::holds_alternative<ev::Log>(*log));
        // The first four failures must leave the password alone. The fifth skips this check
        // because its renewal is read after the loop.
        if (i < 5) {
            EXPECT_TRUE(h->events.collect(100ms).empty()) << i;
            clock_.advance(std::chrono::seconds(2 << (i - 1)));  // the global back-off: 2, 4, 8, 16 s
        }
    }
    auto renewed = h->events.next();
    ASSERT_TRUE(renewed && std::holds_alternative<ev::Password>(*renewed)) << (renewed ? describe(*renewed) : "none");
    EXPECT_NE(std::get<ev::Password>(*renewed).text, pw);
}

TEST_F(HostTask, ExpiredPasswordIsRefusedAndReplaced) {
    auto h = start();
    auto [id, pw] = registered(*h);
    // Exactly the lifetime: at 600 s the password already counts as expired.
    clock_.advance(600s);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.denied);
    // The viewer is told WrongPassword; that it had expired stands in the host's log alone.
    EXPECT_EQ(a.denied->reason, net::DenyReason::WrongPassword);
    auto log = h->events.next();
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, HostEvent{ev::Log{"attempt from " + v.id() + " refused: Expired"}});
    auto renewed = h->events.next();
    ASSERT_TRUE(renewed && std::holds_alternative<ev::Password>(*renewed));
    const auto fresh = std::get<ev::Password>(*renewed).text;
    EXPECT_NE(fresh, pw);

    // The replacement's age starts at the advanced clock, and an expired attempt does not start a
    // back-off, so this succeeds at once.
    auto again = v.request(id, fresh);
    EXPECT_TRUE(again.accepted);
}

TEST_F(HostTask, BadPakeMessageIsDeniedWithoutLog) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    // Sent by hand because request() builds a valid exchange message; '*' is not a base64
    // character.
    v.send(net::client::ConnectRequest{id, v.key.public_key_b64(), "not*base64", std::nullopt, std::nullopt});
    ASSERT_TRUE(v.expect<net::server::SessionCreated>());
    auto denied = v.expect<net::server::ConnectDenied>();
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->reason, net::DenyReason::WrongPassword);
    EXPECT_TRUE(h->events.collect(150ms).empty());
    // Counted: the back-off now holds the next attempt.
    auto next = v.request(id, pw);
    // The right password is locked out, which shows that the unreadable message was counted as a
    // failure.
    ASSERT_TRUE(next.denied);
    EXPECT_EQ(next.denied->reason, net::DenyReason::Locked);
}

// How a consent question ends without a session: each closes the question, sends its bye and
// shows a fresh password that works.
TEST_F(HostTask, ConsentDeniedOrTimedOut) {
    struct Case {
        const char* name;
        std::optional<host::HostCommand> answer;  // none: let the deadline pass
        net::DenyReason bye;
    };
    // EndSession during the question has the same effect as a refusal; a deadline gives the viewer
    // a reason of its own.
    const std::vector<Case> cases = {
        {"deny", cmd::ConsentAnswer{false}, net::DenyReason::Denied},
        {"end session", cmd::EndSession{}, net::DenyReason::Denied},
        {"deadline", std::nullopt, net::DenyReason::ConsentTimeout},
    };
    auto o = options();
    // Applies to all three rows, so the first two answers must reach the host within 400 ms.
    o.timings.consent_deadline = 400ms;
    auto h = start(std::move(o));
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = v.request(id, pw);
        ASSERT_TRUE(a.accepted);
        v.confirm(a);
        // Skips nothing of interest: the question is the first event after a correct confirmation.
        ASSERT_TRUE(h->events.until<ev::IncomingRequest>());
        if (c.answer) h->send(*c.answer);
        // The question is closed before the renewal, so the GUI does not show a new password
        // beside an open question.
        auto closed = h->events.next();
        ASSERT_TRUE(closed);
        EXPECT_EQ(*closed, HostEvent{ev::ConsentClosed{}}) << describe(*closed);
        auto bye = v.expect<net::server::Bye>();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, c.bye);
        auto renewed = h->events.next();
        ASSERT_TRUE(renewed && std::holds_alternative<ev::Password>(*renewed)) << (renewed ? describe(*renewed) : "none");
        EXPECT_NE(std::get<ev::Password>(*renewed).text, pw);
        // The next round pairs with the renewed password, which proves that it works and that a
        // refusal by the user starts no back-off.
        pw = std::get<ev::Password>(*renewed).text;
    }
    // No row may reach the media session.
    EXPECT_TRUE(probe_->snapshot().empty());
}

// The consent deadline is fixed when the question opens. A command every 50 ms would hold a
// restarting 600 ms wait open indefinitely, and no bye would come within 5 s.
TEST_F(HostTask, ConsentDeadlineStaysWhateverArrives) {
    auto o = options();
    o.timings.consent_deadline = 600ms;
    auto h = start(std::move(o));
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted);
    v.confirm(a);
    ASSERT_TRUE(h->events.until<ev::IncomingRequest>());
    const auto asked = std::chrono::steady_clock::now();

    std::atomic<bool> stop{false};
    std::thread gui([&] {
        while (!stop) {
            h->send(cmd::SetPassword{"yeni-kalici-1"});
            h->send(cmd::RenewPassword{});
            std::this_thread::sleep_for(50ms);
        }
    });
    auto bye = v.expect<net::server::Bye>(5s);
    // Stopped and joined before the first ASSERT: leaving the test with a joinable std::thread
    // would terminate the program.
    stop = true;
    gui.join();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, net::DenyReason::ConsentTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    // Commands taken during the wait are dropped: the close and the renewal come first (the GUI
    // thread may still have sent a few after the request was over; those count in idle).
    auto events = h->events.collect(200ms);
    ASSERT_GE(events.size(), 2u) << describe(events);
    EXPECT_EQ(events[0], HostEvent{ev::ConsentClosed{}}) << describe(events);
    // A Password, not PasswordFixed: the SetPassword commands sent during the question did not
    // take effect.
    EXPECT_TRUE(std::holds_alternative<ev::Password>(events[1])) << describe(events);
}

TEST_F(HostTask, ViewerConfirmationMissingEndsWithConsentTimeout) {
    auto o = options();
    // Shortened because this test lets the wait run out; the viewer never calls confirm().
    o.timings.confirm_wait = 300ms;
    auto h = start(std::move(o));
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted);
    auto bye = v.expect<net::server::Bye>(5s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, net::DenyReason::ConsentTimeout);
    // The log is the sole event: nobody was asked, so there is no ConsentClosed, and the password
    // stays as it was.
    EXPECT_EQ(h->events.collect(100ms),
              (std::vector<HostEvent>{ev::Log{"no password confirmation from " + v.id() + " in time: bye consent_timeout"}}));
    // Counted as a failed attempt.
    auto next = v.request(id, pw);
    // Otherwise a viewer could try again without delay by staying silent.
    ASSERT_TRUE(next.denied);
    EXPECT_EQ(next.denied->reason, net::DenyReason::Locked);
}

// The viewer's bye ends the request before it started; the log says whose and when.
TEST_F(HostTask, AViewerByeBeforeTheConfirmationIsLogged) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted);
    // Sent in place of the confirmation, while the host still waits for it.
    v.send(net::client::Bye{a.session_id, net::DenyReason::UserEnded});
    auto logged = h->events.next();
    ASSERT_TRUE(logged);
    EXPECT_EQ(*logged, HostEvent{ev::Log{"bye user_ended from " + v.id() + " before the password confirmation"}})
        << describe(*logged);
}

TEST_F(HostTask, UnrelatedMessagesRestartTheConfirmationWait) {
    auto o = options();
    // Unlike the consent deadline this wait starts anew with each message, even one that has
    // nothing to do with the confirmation.
    o.timings.confirm_wait = 500ms;
    auto h = start(std::move(o));
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted);
    // Something every 150 ms for 1.5 s, three times the wait: the wait goes on.
    for (int i = 0; i < 10; ++i) {
        v.send(net::client::IceCandidate{a.session_id, "candidate:" + std::to_string(i)});
        // Pause and check in one: recv waits the 150 ms and must come back empty.
        ASSERT_FALSE(v.recv(150ms)) << "ended although messages kept coming (" << i << ")";
    }
    // With the messages stopped, 500 ms of silence end the request after all.
    auto bye = v.expect<net::server::Bye>(5s);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, net::DenyReason::ConsentTimeout);
}

TEST_F(HostTask, SecondRequestDuringConsentIsDiscarded) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer first(rt_, server_.url());
    auto a = first.request(id, pw);
    ASSERT_TRUE(a.accepted);
    first.confirm(a);
    ASSERT_TRUE(h->events.until<ev::IncomingRequest>());

    Viewer second(rt_, server_.url());
    // Built by hand, since request() fails the test when no answer comes, and no answer is the
    // expected outcome.
    auto pake = proto::relay::start_pake(proto::relay::PeerRole::Viewer, pw, second.id(), id);
    second.send(net::client::ConnectRequest{id, second.key.public_key_b64(),
                                            base::b64_encode_unpadded(pake.message()), std::nullopt, std::nullopt});
    // The server opened a session for the second viewer, so the silence that follows is the
    // host's.
    ASSERT_TRUE(second.expect<net::server::SessionCreated>());
    EXPECT_FALSE(second.recv(300ms)) << "the second request got an answer";
    EXPECT_TRUE(h->events.collect(100ms).empty());

    h->send(cmd::ConsentAnswer{true});
    EXPECT_TRUE(h->events.until<ev::ConsentClosed>());
    // The first pairing completes with its own key, undisturbed by the second request.
    EXPECT_TRUE(first.host_confirm_verifies(a));
}

TEST_F(HostTask, ViewerByeDuringConsentClosesTheQuestionWithoutBye) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted);
    v.confirm(a);
    ASSERT_TRUE(h->events.until<ev::IncomingRequest>());
    v.send(net::client::Bye{a.session_id, net::DenyReason::UserEnded});
    auto closed = h->events.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, HostEvent{ev::ConsentClosed{}});
    auto logged = h->events.next();
    ASSERT_TRUE(logged);
    // The log names the phase: here the question, in the earlier test the wait for the
    // confirmation.
    EXPECT_EQ(*logged, HostEvent{ev::Log{"bye user_ended from " + v.id() + " during the consent question"}})
        << describe(*logged);
    // The viewer had confirmed the password, so it is replaced although no session began.
    auto renewed = h->events.next();
    ASSERT_TRUE(renewed && std::holds_alternative<ev::Password>(*renewed));
    // A marker for the check below: once the code is back, a bye from the host would already be in
    // the server's record between the two tags.
    h->send(cmd::RequestClaimCode{});
    ASSERT_TRUE(h->events.until<ev::ClaimCode>());
    EXPECT_EQ(tags_from(id), (std::vector<std::string>{"consent_decision", "create_claim_code"}));
}

TEST_F(HostTask, ClaimCodeOnRequest) {
    auto h = start();
    registered(*h);
    h->send(cmd::RequestClaimCode{});
    auto code = h->events.until<ev::ClaimCode>();
    ASSERT_TRUE(code);
    // Eight decimal digits: length and alphabet are checked, as the value differs from run to run.
    EXPECT_EQ(code->code.size(), 8u);
    EXPECT_EQ(code->code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(code->expires_in, 600u);
}

TEST_F(HostTask, SupportRequestClaimedTicketAdmitsTheTechnician) {
    // The claim's ticket replaces even a permanent password.
    auto h = start(options(), "kalici-sifre-9");
    // Must be taken here, because registered() expects Connecting next.
    ASSERT_TRUE(h->events.next());  // PasswordFixed
    auto [id, pw] = registered(*h);
    h->send(cmd::RequestSupport{"team-7", "Ali Veli", "yazıcı çalışmıyor"});
    auto queued = h->events.next();
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, HostEvent{ev::SupportQueued{"Destek Ekibi"}});
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].team_id, "team-7");
    EXPECT_EQ(reqs[0].name, "Ali Veli");
    EXPECT_EQ(reqs[0].note, "yazıcı çalışmıyor");

    // The third argument is the ticket, which the host takes as its password from now on.
    ASSERT_TRUE(server_.claim(id, "Ayşe Teknisyen", "BILET-4711"));
    auto claimed = h->events.next();
    ASSERT_TRUE(claimed);
    // Once this event is here the ticket is in force, so the request below cannot come too early.
    EXPECT_EQ(*claimed, HostEvent{ev::SupportClaimed{"Ayşe Teknisyen"}});

    Viewer v(rt_, server_.url());
    auto a = v.request(id, "BILET-4711");
    ASSERT_TRUE(a.accepted);
    v.confirm(a);
    auto asked = h->events.next();
    ASSERT_TRUE(asked);
    // The claimant's name goes into the question, and the user is asked although the host started
    // with a permanent password.
    EXPECT_EQ(*asked, (HostEvent{ev::IncomingRequest{v.id(), "Ayşe Teknisyen", 30}})) << describe(*asked);
    h->send(cmd::ConsentAnswer{true});
    EXPECT_TRUE(v.host_confirm_verifies(a));
    EXPECT_TRUE(h->events.until<ev::SessionStarted>());
    // Waits for the host's last message, which could still be on its way when SessionStarted is
    // read; without this the list below might be one tag short.
    EXPECT_TRUE(host_sent(id, "support_cancel"));
    const auto tags = tags_from(id);
    EXPECT_EQ(tags, (std::vector<std::string>{"support_request", "consent_decision", "pake_confirm",
                                              "support_cancel"}));

    v.send(net::client::Bye{a.session_id, std::nullopt});
    auto renewed = h->events.until<ev::Password>();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->text, "BILET-4711");
    // The 14-character permanent password does not come back: the session leaves a 10-character
    // one-time password.
    EXPECT_EQ(renewed->text.size(), 10u);
    EXPECT_TRUE(in_alphabet(renewed->text));
}

TEST_F(HostTask, CancelSupportRenewsOnlyAfterAClaim) {
    auto h = start();
    auto [id, pw] = registered(*h);
    h->send(cmd::RequestSupport{"team-9", "Ali", ""});
    auto queued = h->events.next();
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, HostEvent{ev::SupportQueued{"team-9"}});
    h->send(cmd::CancelSupport{});
    // The cancel has no event of its own, so the server's record shows when it arrived.
    ASSERT_TRUE(server_.wait_seen([&](const auto& seen) {
        return std::count_if(seen.begin(), seen.end(), [](const auto& m) { return m.tag == "support_cancel"; }) == 1;
    }));
    // Nobody had claimed the request, so no ticket replaced the password and there is nothing to
    // renew.
    EXPECT_TRUE(h->events.collect(100ms).empty());

    h->send(cmd::RequestSupport{"team-9", "Ali", ""});
    ASSERT_TRUE(h->events.until<ev::SupportQueued>());
    ASSERT_TRUE(server_.claim("any", "Ayşe", "BILET-1"));
    ASSERT_TRUE(h->events.until<ev::SupportClaimed>());
    h->send(cmd::CancelSupport{});
    auto renewed = h->events.next();
    // After a claim the ticket is the password, and cancelling must put it out of use.
    ASSERT_TRUE(renewed && std::holds_alternative<ev::Password>(*renewed));
    EXPECT_NE(std::get<ev::Password>(*renewed).text, "BILET-1");
    // Waits for two in all, as the first cancel is still in the record.
    ASSERT_TRUE(server_.wait_seen([&](const auto& seen) {
        return std::count_if(seen.begin(), seen.end(), [](const auto& m) { return m.tag == "support_cancel"; }) == 2;
    }));
}

TEST_F(HostTask, PasswordCommandsInIdle) {
    auto h = start();
    auto [id, pw] = registered(*h);
    h->send(cmd::SetPassword{"kalici-sifre-9"});
    auto fixed = h->events.next();
    ASSERT_TRUE(fixed);
    EXPECT_EQ(*fixed, HostEvent{ev::PasswordFixed{true}});
    h->send(cmd::RenewPassword{});  // a permanent password stays
    h->send(cmd::SetPassword{std::nullopt});
    auto fresh = h->events.next();
    // This is the answer to SetPassword without text. RenewPassword just before it posted nothing,
    // or PasswordFixed{false} would not come right after this event.
    ASSERT_TRUE(fresh && std::holds_alternative<ev::Password>(*fresh)) << (fresh ? describe(*fresh) : "none");
    auto unfixed = h->events.next();
    ASSERT_TRUE(unfixed);
    EXPECT_EQ(*unfixed, HostEvent{ev::PasswordFixed{false}});
    h->send(cmd::RenewPassword{});
    auto renewed = h->events.next();
    ASSERT_TRUE(renewed && std::holds_alternative<ev::Password>(*renewed));
    // Now that the password is a one-time one again, the same command does replace it.
    EXPECT_NE(std::get<ev::Password>(*renewed).text, std::get<ev::Password>(*fresh).text);

    // The permanent password proves a request without consent.
    h->send(cmd::SetPassword{"kalici-sifre-9"});
    // Waits until the host has taken the password; a request sent earlier could still meet the old
    // one.
    ASSERT_TRUE(h->events.until<ev::PasswordFixed>());
    Viewer v(rt_, server_.url());
    auto a = v.request(id, "kalici-sifre-9");
    ASSERT_TRUE(a.accepted);
    v.confirm(a);
    EXPECT_TRUE(v.host_confirm_verifies(a));
}

TEST_F(HostTask, ServerDroppingConnectionsMakesItReconnect) {
    auto h = start();
    auto [id, pw] = registered(*h);
    // One connection was dropped: the host's.
    ASSERT_EQ(server_.drop_all(), 1u);
    auto err = h->events.next();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, HostEvent{ev::SignalError{"signal closed"}}) << describe(*err);
    const auto failed_at = std::chrono::steady_clock::now();
    auto connecting = h->events.next();
    ASSERT_TRUE(connecting && std::holds_alternative<ev::Connecting>(*connecting));
    // The pause is 300 ms; the test allows 250 because its own clock starts when it reads the
    // error, a little after the pause began.
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 250ms);
    auto reg = h->events.next();
    ASSERT_TRUE(reg);
    // ID and password are unchanged: the host's state outlives the connection, so a password
    // already passed on stays good.
    EXPECT_EQ(*reg, (HostEvent{ev::Registered{id, pw}})) << describe(*reg);
}

TEST_F(HostTask, ReplacedRegistrationReconnects) {
    auto h = start();
    auto [id, pw] = registered(*h);
    // The local server keeps every connection of a key; a server that does not says so this way.
    ASSERT_TRUE(server_.send_raw(id, R"({"t":"error","code":"replaced","message":"registered again from another connection"})"));
    auto err = h->events.next();
    ASSERT_TRUE(err);
    // This code ends the connection, where rate_limited and bad_message are just reported.
    EXPECT_EQ(*err, HostEvent{ev::SignalError{"server error Replaced: registered again from another connection"}})
        << describe(*err);
    auto connecting = h->events.next();
    ASSERT_TRUE(connecting && std::holds_alternative<ev::Connecting>(*connecting));
}

TEST_F(HostTask, UnreachableServerIsRetried) {
    // Stopped before the host starts, so the very first connection attempt fails.
    server_.stop();
    auto h = start();
    auto connecting = h->events.next();
    ASSERT_TRUE(connecting && std::holds_alternative<ev::Connecting>(*connecting));
    auto err = h->events.next();
    ASSERT_TRUE(err && std::holds_alternative<ev::SignalError>(*err)) << (err ? describe(*err) : "none");
    // Any text will do, since the wording of a connection error depends on the system.
    EXPECT_FALSE(std::get<ev::SignalError>(*err).text.empty());
    auto again = h->events.next();
    EXPECT_TRUE(again && std::holds_alternative<ev::Connecting>(*again));
}

TEST_F(HostTask, ShutdownDuringConfirmationWaitSendsUserEnded) {
    auto h = start();
    auto [id, pw] = registered(*h);
    Viewer v(rt_, server_.url());
    auto a = v.request(id, pw);
    ASSERT_TRUE(a.accepted);
    // Makes sure the host has answered and is waiting for the confirmation, which this viewer does
    // not send.
    ASSERT_TRUE(server_.wait_seen_tag("consent_decision", id));
    h->send(cmd::Shutdown{});
    auto bye = v.expect<net::server::Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, net::DenyReason::UserEnded);
    ASSERT_TRUE(h->ended_within(5s));
    // No question was open, so no ConsentClosed is posted either.
    EXPECT_TRUE(h->events.collect(100ms).empty());
}

TEST_F(HostTask, ShutdownOrDroppedCommandsDuringConsent) {
    // Losing the command sender must act just like Shutdown, or the task would outlive a GUI that
    // went away.
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped sender" : "Shutdown");
        auto h = start();
        auto [id, pw] = registered(*h);
        Viewer v(rt_, server_.url());
        auto a = v.request(id, pw);
        ASSERT_TRUE(a.accepted);
        v.confirm(a);
        ASSERT_TRUE(h->events.until<ev::IncomingRequest>());
        if (drop) {
            h->drop_commands();
        } else {
            h->send(cmd::Shutdown{});
        }
        // The GUI's question is closed first even when the whole task is about to end.
        auto closed = h->events.next();
        ASSERT_TRUE(closed);
        EXPECT_EQ(*closed, HostEvent{ev::ConsentClosed{}});
        auto bye = v.expect<net::server::Bye>();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->reason, net::DenyReason::UserEnded);
        ASSERT_TRUE(h->ended_within(5s));
        // No Password follows: a renewal would be pointless for a task that ends.
        EXPECT_TRUE(h->events.collect(100ms).empty());
    }
}

TEST_F(HostTask, ShutdownDuringTheReconnectPause) {
    auto o = options();
    // Far longer than the 5 s allowed below, so the test passes only if Shutdown interrupts the
    // pause.
    o.timings.reconnect_pause = 60s;
    auto h = start(std::move(o));
    registered(*h);
    server_.drop_all();
    ASSERT_TRUE(h->events.until<ev::SignalError>());
    h->send(cmd::RenewPassword{});  // discarded while pausing
    h->send(cmd::Shutdown{});
    ASSERT_TRUE(h->ended_within(5s));
    // Had RenewPassword been kept or carried out, a Password event would show here.
    EXPECT_TRUE(h->events.collect(100ms).empty());
}

TEST_F(HostTask, DroppedCommandSenderEndsTheTaskInIdle) {
    auto h = start();
    registered(*h);
    // No Shutdown is sent: the closed channel alone ends the task.
    h->drop_commands();
    ASSERT_TRUE(h->ended_within(5s));
}

TEST_F(HostTask, GoneEventReceiverDoesNotStopTheTask) {
    auto h = start();
    auto [id, pw] = registered(*h);
    h->events.close();
    const auto before = h->events.repaints();
    h->send(cmd::RequestClaimCode{});
    // Shows that the host still takes commands and talks to the server without a reader for its
    // events.
    ASSERT_TRUE(server_.wait_seen_tag("create_claim_code", id));
    // The ClaimCode event was dropped, yet the GUI was still asked to repaint.
    EXPECT_TRUE(testsupport::eventually([&] { return h->events.repaints() > before; },
                                          tools::demo::scaled(30s)))
        << "no repaint after the server's answer to the claim code request";
}

// What run_host does with each result of the media session.
TEST_F(HostTask, MediaSessionResults) {
    // Pairs a viewer up to the start of the media session. A failing ASSERT leaves just this
    // lambda, not the test. The viewer's connection ends on return, which does not matter because
    // the stub returns a preset result at once.
    auto admit = [&](HostRun& h, const std::string& id, const std::string& pw) {
        Viewer v(rt_, server_.url());
        auto a = v.request(id, pw);
        ASSERT_TRUE(a.accepted);
        v.confirm(a);
        ASSERT_TRUE(h.events.until<ev::IncomingRequest>());
        h.send(cmd::ConsentAnswer{true});
        ASSERT_TRUE(v.host_confirm_verifies(a));
    };
    {
        SCOPED_TRACE("error");
        // Must be set before the pairing, as the stub reads it when it is called.
        probe_->result = host::MediaSessionResult(std::unexpected(net::SessionFailure{base::Error("capture failed")}));
        auto h = start();
        auto [id, pw] = registered(*h);
        admit(*h, id, pw);
        std::vector<HostEvent> seen;
        // The password is renewed before the end of the session is reported, so the order of these
        // two reads matters.
        ASSERT_TRUE(h->events.until<ev::Password>(10s, &seen));
        auto ended = h->events.next();
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, HostEvent{ev::SessionEnded{host::end::Text{"capture failed"}}}) << describe(*ended);
        h->send(cmd::RequestClaimCode{});  // still on the same connection
        std::vector<HostEvent> between;
        EXPECT_TRUE(h->events.until<ev::ClaimCode>(10s, &between));
        // An error of the session itself must not cost the connection: a reconnection would put
        // SignalError and Connecting before the code.
        EXPECT_TRUE(between.empty()) << describe(between);
    }
    {
        SCOPED_TRACE("closed connection");
        // The same kind of result holding a signalling error: run_host treats it as a lost
        // connection.
        probe_->result = host::MediaSessionResult(std::unexpected(net::SessionFailure{net::SignalError::closed()}));
        auto h = start();
        auto [id, pw] = registered(*h);
        admit(*h, id, pw);
        ASSERT_TRUE(h->events.until<ev::Password>());
        // Reported as SignalError and not as SessionEnded, then the host connects again.
        auto err = h->events.next();
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, HostEvent{ev::SignalError{"signal closed"}}) << describe(*err);
        auto connecting = h->events.next();
        EXPECT_TRUE(connecting && std::holds_alternative<ev::Connecting>(*connecting));
    }
    {
        SCOPED_TRACE("shutdown requested");
        // The session has already taken the Shutdown, so the task must end without a command of
        // its own.
        probe_->result = host::MediaSessionResult(host::MediaSessionDone{true});
        auto h = start();
        auto [id, pw] = registered(*h);
        admit(*h, id, pw);
        ASSERT_TRUE(h->ended_within(5s));
        auto events = h->events.collect(100ms);
        ASSERT_EQ(events.size(), 2u) << describe(events);  // ConsentClosed, then the renewal
        EXPECT_TRUE(std::holds_alternative<ev::Password>(events[1]));
    }
}

TEST_F(HostTask, UnreadableKeyFileIsReplacedAndLogged) {
    // Written before the start, so the host finds a key file it cannot read.
    testsupport::write_text(dir_ / "host.key", "kein schlüssel");
    auto h = start();
    auto log = h->events.next();
    ASSERT_TRUE(log);
    // Logged before Connecting, which is why it is read ahead of registered().
    EXPECT_EQ(*log, HostEvent{ev::Log{"host key file unusable; a new device key replaced it"}});
    EXPECT_FALSE(registered(*h).first.empty());
    // The file itself was overwritten, so the next start finds a usable key.
    EXPECT_NE(testsupport::read_text(dir_ / "host.key"), "kein schlüssel");
}

}  // namespace
