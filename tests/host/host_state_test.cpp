// The password helpers and the event helper the host task and its sessions share.
#include <gtest/gtest.h>

#include "core/host/host_state.hpp"
#include "tests/host/host_harness.hpp"

namespace {

using namespace hosttest;
namespace host = core::host;
namespace ev = core::host::event;

// Takes what is queued and does not wait. That is enough here, since the helpers under test post
// their events before they return.
std::vector<HostEvent> drain(core::host::HostEventReceiver& rx) {
    std::vector<HostEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

struct Channel {
    // Must stay above `ends`, whose initialiser copies this pointer into the callback. A plain int
    // will do because the tests call the helpers on their own thread.
    std::shared_ptr<int> repaints = std::make_shared<int>(0);
    std::pair<host::HostEventSender, host::HostEventReceiver> ends =
        host::make_host_event_channel(core::async::make_repaint([r = repaints] { ++*r; }));
};

TEST(HostState, StartsWithTheGateParametersAndAOneTimePassword) {
    base::ManualClock clock;
    auto st = host::make_host_state(clock);
    EXPECT_EQ(st.gate.ttl, std::chrono::seconds(600));
    EXPECT_EQ(st.gate.peer_base, std::chrono::seconds(2));
    EXPECT_EQ(st.gate.peer_max, std::chrono::seconds(900));
    EXPECT_EQ(st.gate.global_base, std::chrono::seconds(2));
    EXPECT_EQ(st.gate.length, 10u);
    EXPECT_EQ(st.gate.max_attempts, 5u);
    ASSERT_TRUE(st.gate.password);
    // The password is held in two places, for showing and for checking; they must agree.
    EXPECT_EQ(*st.gate.password, st.password);
    EXPECT_EQ(st.password.size(), 10u);
    EXPECT_FALSE(st.gate.permanent);
    EXPECT_FALSE(st.claimed_by);
    // The age counts from the injected clock, so tests can expire a password without waiting.
    EXPECT_EQ(st.gate.created, clock.steady_now());
}

TEST(HostState, SetPasswordWithAndWithoutText) {
    base::ManualClock clock;
    auto st = host::make_host_state(clock);
    Channel ch;
    auto& [tx, rx] = ch.ends;

    host::set_password(st, std::string("kalici-1"), tx);
    // A chosen password is not sent back as a Password event; the GUI just learns that it is
    // fixed.
    EXPECT_EQ(drain(rx), (std::vector<HostEvent>{ev::PasswordFixed{true}}));
    EXPECT_EQ(st.password, "kalici-1");
    EXPECT_TRUE(st.password_is_permanent());

    host::set_password(st, std::nullopt, tx);
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 2u);
    // The new text comes before the flag, and a GUI sees them in this order.
    EXPECT_EQ(events[0], HostEvent{ev::Password{st.password}});
    EXPECT_EQ(events[1], HostEvent{ev::PasswordFixed{false}});
    EXPECT_NE(st.password, "kalici-1");
    EXPECT_FALSE(st.password_is_permanent());
    // One repaint for the first call and two for the second: each event asks for its own.
    EXPECT_EQ(*ch.repaints, 3);
}

TEST(HostState, RenewPasswordLeavesAPermanentOneAlone) {
    base::ManualClock clock;
    auto st = host::make_host_state(clock);
    Channel ch;
    auto& [tx, rx] = ch.ends;
    const auto first = st.password;
    host::renew_password(st, tx);
    EXPECT_EQ(drain(rx), (std::vector<HostEvent>{ev::Password{st.password}}));
    EXPECT_NE(st.password, first);
    // Renewal has to change the gate's copy too, or the shown password would be refused.
    EXPECT_EQ(*st.gate.password, st.password);

    host::set_password(st, std::string("kalici-1"), tx);
    // Clears the PasswordFixed event so that the check below sees just what renew_password posts.
    drain(rx);
    host::renew_password(st, tx);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(st.password, "kalici-1");
}

TEST(HostState, EventsToAGoneGuiAreDroppedButStillRepaint) {
    Channel ch;
    auto& [tx, rx] = ch.ends;
    host::send_host_event(tx, ev::Connecting{});
    EXPECT_EQ(drain(rx).size(), 1u);
    rx.close();
    host::send_host_event(tx, ev::Log{"nobody reads this"});
    // One for Connecting and one for the Log that had no receiver.
    EXPECT_EQ(*ch.repaints, 2);
    // Without a repaint callback nothing is called at all.
    auto [quiet_tx, quiet_rx] = host::make_host_event_channel(nullptr);
    host::send_host_event(quiet_tx, ev::Connecting{});
    // Leaving out the callback does not affect queuing.
    EXPECT_EQ(quiet_rx.size(), 1u);
}

}  // namespace
