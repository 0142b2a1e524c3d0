/*
 * Checks a gate that decides whether a viewer may try a password at a given instant. Two delays
 * run side by side: one for everybody, held in next_allowed, and one for each viewer, held in
 * peers. Failed attempts lengthen them, and a new password shortens neither. The caller passes in
 * the time, so the tests advance a manual clock and ask again, and they read or set the gate's
 * fields directly where an answer alone would not show its state.
 */
#include <set>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "hostcore/lib/password_gate.hpp"

namespace {

using namespace std::chrono_literals;
using hostcore::debug_text;
using hostcore::Duration;
using hostcore::GateRefusal;
using hostcore::PasswordGate;

// Instants come from a hand-moved clock, as the host task reads its monotonic clock.
struct GateTest : ::testing::Test {
    // Starting at 1000 s leaves room for the test that asks with an instant before the password
    // was set.
    base::ManualClock clock{{}, std::chrono::steady_clock::time_point(1000s)};
    PasswordGate gate;
    hostcore::Instant now() const { return clock.steady_now(); }
    // Gives the decision as text, so one comparison covers both the kind of refusal and the time
    // left. It is not a pure query: a check that finds the password expired also clears it.
    std::string check(std::string_view viewer) {
        const auto r = gate.check_attempt(viewer, now());
        return r ? "allowed" : debug_text(r.error());
    }
};

TEST(GateDebugText, FormatsDurationsInTheLargestUnit) {
    struct Case {
        Duration d;
        const char* text;
    };
    // The unit is the largest in which the value is at least 1, with trailing zeros dropped: 1250
    // µs becomes 1.25ms. Seconds are the top unit, so 2048 s is not turned into minutes.
    const Case cases[] = {
        {1500ms, "1.5s"},          {2s, "2s"},           {2ms, "2ms"},
        {1us, "1\u00b5s"},         {999ns, "999ns"},     {0ns, "0ns"},
        {2048s, "2048s"},          {1000000001ns, "1.000000001s"}, {1250us, "1.25ms"},
        {31900ms, "31.9s"},        {1001ns, "1.001\u00b5s"}, {999999999ns, "999.999999ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostcore::duration_debug_text(c.d), c.text);
}

TEST(GateDebugText, NamesEachRefusal) {
    EXPECT_EQ(debug_text({GateRefusal::NoPassword{}}), "NoPassword");
    EXPECT_EQ(debug_text({GateRefusal::Expired{}}), "Expired");
    EXPECT_EQ(debug_text({GateRefusal::LockedOut{1500ms}}), "LockedOut { retry_after: 1.5s }");
}

TEST_F(GateTest, StartsWithoutPasswordAndDefaults) {
    EXPECT_EQ(check("111111111"), "NoPassword");
    EXPECT_FALSE(gate.is_password_valid(now()));
    EXPECT_EQ(gate.ttl, 600s);
    EXPECT_EQ(gate.peer_base, 2s);
    EXPECT_EQ(gate.peer_max, 900s);
    EXPECT_EQ(gate.global_base, 2s);
    EXPECT_EQ(gate.length, 10u);
    EXPECT_EQ(gate.max_attempts, 5u);
}

TEST_F(GateTest, OneTimePasswordExpiresAfterTtl) {
    gate.generate_password(now());
    clock.advance(599900ms);
    EXPECT_TRUE(gate.is_password_valid(now()));
    EXPECT_EQ(check("111111111"), "allowed");
    // The age is now 599.9 s + 0.1 s = 600 s, exactly the ttl, and that already counts as expired.
    // The first check says so and clears the password, so the next one finds none.
    clock.advance(100ms);
    EXPECT_FALSE(gate.is_password_valid(now()));
    EXPECT_EQ(check("111111111"), "Expired");
    EXPECT_FALSE(gate.password);
    EXPECT_EQ(check("111111111"), "NoPassword");
}

TEST_F(GateTest, FiveFailuresClearAOneTimePassword) {
    gate.set_one_time_password("abcdefghjk", now());
    for (int i = 0; i < 4; ++i) gate.note_failed_attempt("111111111", now());
    EXPECT_TRUE(gate.password);
    gate.note_failed_attempt("111111111", now());
    EXPECT_FALSE(gate.password);
    // 5th failure: global back-off 2 s · 2^4.
    clock.advance(1s);
    // 2 s · 2^4 = 32 s, of which 1 s has passed. The viewer asking has never failed, so the
    // refusal comes from the global delay.
    EXPECT_EQ(check("222222222"), "LockedOut { retry_after: 31s }");
    clock.advance(31s);
    EXPECT_EQ(check("222222222"), "NoPassword");
    EXPECT_EQ(check("111111111"), "NoPassword") << "the viewer's 2 s lockout is over too";
}

TEST_F(GateTest, GlobalBackOffDoublesUpToItsCap) {
    gate.set_permanent_password("unattended", now());
    // The delay doubles from 2 s to 2 s · 2^10 = 2048 s and stays there.
    const long expected[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 2048, 2048};
    for (const long secs : expected) {
        // Each failure from a new viewer, so only the global back-off is in play.
        gate.note_failed_attempt(std::to_string(100000000 + secs), now());
        EXPECT_EQ(*gate.next_allowed - now(), std::chrono::seconds(secs));
        clock.advance(std::chrono::seconds(secs));
    }
}

TEST_F(GateTest, PermanentPasswordSurvivesFailures) {
    gate.set_permanent_password("unattended", now());
    for (int i = 0; i < 12; ++i) {
        // 3000 s is longer than either delay can get, so each failure comes after the last one has
        // run out. The count goes on rising all the same.
        clock.advance(3000s);
        gate.note_failed_attempt("111111111", now());
    }
    EXPECT_EQ(gate.password, "unattended");
    EXPECT_EQ(gate.attempts, 12u);
    const auto last = now();
    EXPECT_EQ(gate.next_allowed, last + 2048s);
    // Success resets the count but not a delay already running.
    gate.note_success("111111111");
    EXPECT_EQ(gate.password, "unattended");
    EXPECT_EQ(gate.attempts, 0u);
    EXPECT_EQ(gate.next_allowed, last + 2048s);
    EXPECT_TRUE(gate.is_password_valid(now() + 100000h)) << "no expiry";
    // Brings the clock exactly to next_allowed, and that instant is already allowed.
    clock.advance(2048s);
    EXPECT_EQ(check("111111111"), "allowed");
}

TEST_F(GateTest, ViewerLockoutOutlivesANewPassword) {
    // Failures while no password is set count only for the viewer, not globally.
    for (int i = 0; i < 5; ++i) gate.note_failed_attempt("111111111", now());
    EXPECT_FALSE(gate.next_allowed);
    gate.generate_password(now());
    EXPECT_EQ(check("111111111"), "LockedOut { retry_after: 2s }");
    EXPECT_EQ(check("222222222"), "allowed");
    clock.advance(2s);
    EXPECT_EQ(check("111111111"), "allowed");
}

TEST_F(GateTest, GlobalBackOffIsCheckedBeforeTheViewerLockout) {
    gate.set_permanent_password("unattended", now());
    for (int i = 0; i < 7; ++i) gate.note_failed_attempt("111111111", now());
    // Viewer: 7th failure locks for 2 s · 2^2 = 8 s. Global: 2 s · 2^6 = 128 s.
    EXPECT_EQ(*gate.peers.at("111111111").blocked_until - now(), 8s);
    // 1 s later the viewer's own lockout has 7 s left and the global one 127 s. Both viewers get
    // 127 s, so the global delay is the one reported.
    clock.advance(1s);
    EXPECT_EQ(check("111111111"), "LockedOut { retry_after: 127s }");
    EXPECT_EQ(check("222222222"), "LockedOut { retry_after: 127s }");
    clock.advance(127s);
    EXPECT_EQ(check("222222222"), "allowed");
}

TEST_F(GateTest, ViewerLockoutDoublesUpToItsMaximum) {
    // No password: only the per-viewer lockout moves.
    const long expected[] = {0, 0, 0, 0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
    for (const long secs : expected) {
        gate.note_failed_attempt("111111111", now());
        const auto& peer = gate.peers.at("111111111");
        if (secs == 0) {
            EXPECT_FALSE(peer.blocked_until);
        } else {
            ASSERT_TRUE(peer.blocked_until);
            EXPECT_EQ(*peer.blocked_until - now(), std::chrono::seconds(secs)) << peer.count;
        }
        // Longer than the maximum lockout, which shows that a lockout running out does not reset
        // the viewer's count.
        clock.advance(1000s);
    }
}

TEST_F(GateTest, LockoutRefusalTouchesNothing) {
    gate.set_one_time_password("abcdefghjk", now());
    gate.note_failed_attempt("111111111", now());
    clock.advance(601s);
    // Set by hand, because the 2 s from the one failure are long over by the time the password has
    // expired.
    gate.next_allowed = now() + 5s;
    EXPECT_EQ(check("111111111"), "LockedOut { retry_after: 5s }");
    EXPECT_TRUE(gate.password) << "an expired password is only cleared once the lockout has passed";
    clock.advance(5s);
    EXPECT_EQ(check("111111111"), "Expired");
}

TEST_F(GateTest, SuccessForgetsOnlyThatViewer) {
    for (int i = 0; i < 5; ++i) {
        gate.note_failed_attempt("111111111", now());
        gate.note_failed_attempt("222222222", now());
    }
    // The failures above came without a password and left no global delay, so the checks below see
    // the viewers' lockouts alone.
    gate.generate_password(now());
    gate.note_success("111111111");
    EXPECT_FALSE(gate.password) << "a one-time password admits one connection";
    EXPECT_FALSE(gate.peers.contains("111111111"));
    ASSERT_TRUE(gate.peers.contains("222222222"));
    gate.generate_password(now());
    EXPECT_EQ(check("111111111"), "allowed");
    EXPECT_EQ(check("222222222"), "LockedOut { retry_after: 2s }");
}

TEST_F(GateTest, SettingAPasswordKeepsBackOffAndLockouts) {
    gate.generate_password(now());
    gate.note_failed_attempt("111111111", now());
    const auto next = gate.next_allowed;
    gate.set_permanent_password("x", now());  // no length rule here
    EXPECT_EQ(gate.password, "x");
    // A new password starts a new count of attempts, but setting one is no way around a wait
    // already imposed.
    EXPECT_EQ(gate.attempts, 0u);
    EXPECT_EQ(gate.next_allowed, next);
    EXPECT_EQ(gate.peers.at("111111111").count, 1u);
    gate.set_one_time_password("ticket-42", now());
    EXPECT_FALSE(gate.permanent);
    EXPECT_EQ(gate.next_allowed, next);
}

TEST_F(GateTest, GeneratedPasswordsUseTheAlphabet) {
    struct Case {
        unsigned length;
        std::size_t size;
    };
    // Lengths below 8 are raised to 8, even 0; longer ones are used as given.
    for (const Case c : {Case{10, 10}, Case{3, 8}, Case{0, 8}, Case{32, 32}}) {
        gate.length = c.length;
        EXPECT_EQ(gate.generate_password(now()).size(), c.size);
    }
    gate.length = 10;
    std::set<char> seen;
    for (int i = 0; i < 400; ++i) {
        const auto pw = gate.generate_password(now());
        EXPECT_EQ(gate.password, pw);
        for (const char ch : pw) {
            EXPECT_NE(hostcore::kPasswordAlphabet.find(ch), std::string_view::npos) << ch;
            seen.insert(ch);
        }
    }
    EXPECT_EQ(hostcore::kPasswordAlphabet.size(), 55u);
    for (const char bad : std::string_view("01ilIoO")) EXPECT_FALSE(seen.contains(bad));
    // If the characters are drawn evenly, one of them is missing from 4000 draws with a chance of
    // about (54/55)^4000, or e^-73, so the random test does not fail by luck.
    EXPECT_EQ(seen.size(), 55u) << "4000 draws reach every character";
}

TEST_F(GateTest, HugeDurationsSaturateInsteadOfWrapping) {
    gate.global_base = Duration::max() / 4;
    gate.peer_base = Duration::max() / 2;
    gate.peer_max = Duration::max();
    gate.set_permanent_password("unattended", now());
    // The eighth failure asks for a quarter of the largest duration times 2^7, far beyond what
    // Duration can hold. Both delays must stop at the latest instant; a wrapped value would lie in
    // the past and let the viewer in.
    for (int i = 0; i < 8; ++i) gate.note_failed_attempt("111111111", now());
    EXPECT_EQ(gate.next_allowed, hostcore::Instant::max());
    EXPECT_EQ(gate.peers.at("111111111").blocked_until, hostcore::Instant::max());
    EXPECT_FALSE(gate.check_attempt("111111111", now()));
}

TEST_F(GateTest, ClockBeforeCreationCountsAsAgeZero) {
    gate.set_one_time_password("abcdefghjk", now());
    EXPECT_TRUE(gate.is_password_valid(now() - 10s));
    EXPECT_TRUE(gate.check_attempt("111111111", now() - 10s));
}

}  // namespace
